#!/usr/bin/env python3
"""Fault injection: agent-fast against agent-endpoint under broken peers, broken files, hostile
plugins and shell tasks, a full or read-only disk, a system that refuses threads and a jumping
clock. Every case checks that the agent keeps running with its resident memory below
harness.RSS_LIMIT and at most harness.THREAD_LIMIT threads throughout, that it logs what the
fault calls for, and that it posts again once the fault has ended.

Cases run side by side (--jobs); each takes a share of the machine (its weight). The run ends
every process it started, unmounts what it mounted, removes its cgroups and its folder, also
when a case fails or the run is interrupted (SIGINT, SIGTERM).

    run_faults.py --build-dir build [--jobs 6] [--only NAME[,NAME...]] [--keep]
"""

import argparse
import os
import signal
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from cases import ALL_CASES  # noqa: E402


class Result:
    def __init__(self, name):
        self.name = name
        self.outcome = 'not run'
        self.detail = ''
        self.seconds = 0.0
        self.max_rss = 0
        self.max_threads = 0


def run_case(suite, entry, result):
    started = time.monotonic()
    case = None
    try:
        case = harness.Case(suite, entry.name)
        entry.body(case)
        for agent in case.agents:
            if agent.process is None:
                continue
            agent.alive()
            harness.check(agent.max_rss < harness.RSS_LIMIT,
                          f'resident memory reached {agent.max_rss / harness.MIB:.1f} MiB')
            harness.check(agent.max_threads <= harness.THREAD_LIMIT,
                          f'{agent.max_threads} threads at once')
        result.outcome = 'passed'
    except harness.Skip as e:
        result.outcome = 'skipped'
        result.detail = str(e)
    except harness.Failure as e:
        result.outcome = 'FAILED'
        result.detail = str(e)
    except Exception:
        result.outcome = 'FAILED'
        result.detail = traceback.format_exc()
    finally:
        if case is not None:
            for agent in case.agents:
                result.max_rss = max(result.max_rss, agent.max_rss)
                result.max_threads = max(result.max_threads, agent.max_threads)
            errors = case.cleanup()
            if errors and result.outcome == 'passed':
                result.outcome = 'FAILED'
                result.detail = 'clean-up: ' + '; '.join(errors)
            if case.notes:
                result.detail = (result.detail + ' ' if result.detail else '') + '; '.join(case.notes)
        result.seconds = time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--build-dir', required=True)
    parser.add_argument('--source-dir', default=os.path.join(os.path.dirname(__file__), '..', '..', '..'))
    parser.add_argument('--jobs', type=int, default=6, help='shares of the machine the cases may take at once')
    parser.add_argument('--only', default='', help='comma-separated case names')
    parser.add_argument('--keep', action='store_true', help='keep the run folder (logs) for inspection')
    parser.add_argument('--list', action='store_true')
    args = parser.parse_args()

    entries = ALL_CASES
    if args.list:
        for entry in entries:
            print(entry.name)
        return 0
    if args.only:
        wanted = set(args.only.split(','))
        unknown = wanted - {s.name for s in entries}
        if unknown:
            print(f'unknown cases: {", ".join(sorted(unknown))}', file=sys.stderr)
            return 2
        entries = [s for s in entries if s.name in wanted]

    suite = harness.Suite(args.build_dir, args.source_dir, os.path.join(args.build_dir, 'fault-runs'))
    interrupted = threading.Event()

    def on_signal(signum, _frame):
        interrupted.set()
        raise KeyboardInterrupt(f'signal {signum}')
    signal.signal(signal.SIGTERM, on_signal)

    results = [Result(s.name) for s in entries]
    started = time.monotonic()
    try:
        suite.prepare()
        # The heaviest cases start first, so the run does not end waiting for one of them.
        order = sorted(range(len(entries)), key=lambda i: -entries[i].weight * entries[i].expected_seconds)
        capacity = threading.Semaphore(args.jobs)
        threads = []
        for index in order:
            entry = entries[index]
            weight = min(entry.weight, args.jobs)
            for _ in range(weight):
                capacity.acquire()

            def body(entry=entry, result=results[index], weight=weight):
                try:
                    run_case(suite, entry, result)
                    print(f'[{time.monotonic() - started:6.1f}s] {result.outcome:7} {result.name} '
                          f'({result.seconds:.1f} s)', flush=True)
                finally:
                    for _ in range(weight):
                        capacity.release()
            thread = threading.Thread(target=body, name=entry.name, daemon=True)
            thread.start()
            threads.append(thread)
        for thread in threads:
            while thread.is_alive():
                thread.join(0.5)
                suite.reap_orphans()
    except KeyboardInterrupt:
        print('interrupted: cleaning up', file=sys.stderr)
    finally:
        suite.end_everything()
        harness.unmount_below(suite.work)
        for root in harness.cgroup_roots():
            for entry in os.listdir(root):
                if entry.startswith(suite.tag + '-'):
                    harness.remove_cgroup(os.path.join(root, entry))
        if not args.keep:
            import shutil
            shutil.rmtree(suite.work, ignore_errors=True)

    print(f'\n{"case":34} {"outcome":8} {"seconds":>8} {"max RSS":>9} {"threads":>8}')
    for r in results:
        print(f'{r.name:34} {r.outcome:8} {r.seconds:8.1f} {r.max_rss / harness.MIB:7.1f}Mi {r.max_threads:8}')
    print(f'\nwall time {time.monotonic() - started:.1f} s; bounds: resident memory < '
          f'{harness.RSS_LIMIT // harness.MIB} MiB, threads <= {harness.THREAD_LIMIT}')
    failed = [r for r in results if r.outcome not in ('passed', 'skipped')]
    for r in results:
        if r.detail:
            print(f'\n--- {r.name} ({r.outcome}):\n{r.detail}')
    if args.keep:
        print(f'\nrun folder kept: {suite.work}')
    return 1 if failed or interrupted.is_set() else 0


if __name__ == '__main__':
    sys.exit(main())
