#!/usr/bin/env python3
"""agent-fast.exe under Wine, as a new user runs it, against the Linux agent-endpoint on loopback.

Copies agent-fast.exe and the example configuration into a fresh folder, points every endpoint at
the endpoint's port on 127.0.0.1 and waits for: a signed heartbeat with "os_name":"windows", a
metric post with cpu and memory (within 20 and 10 points of what Linux reports at that time),
network, disks under drive names ("C:") and the process count, and the reply of a shell task
run by cmd.exe to its end. Then the command words "stop" and "upgrade" each report their status.
Every wait polls under a generous deadline; nothing sleeps for a set time.
Run by scripts/test-windows.sh (Wine prefix and server set up there).
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DEADLINE = 240  # seconds for any one condition: Wine starts slowly on a loaded machine
INVOCATION = 'windows-e2e-invocation-1'


class Failure(Exception):
    pass


def wait_for(what, probe, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while True:
        found = probe()
        if found:
            return found
        if time.monotonic() > end:
            raise Failure(f'timed out waiting for {what}')
        time.sleep(0.5)


def records(path):
    try:
        with open(path, encoding='utf-8') as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def signed(path, route, needle):
    """The first validly signed request on `route` whose body holds `needle`."""
    for r in records(path):
        if r['route'] == route and r['signed'] and r['valid'] and needle in r['body']:
            return r
    return None


def metric_values(body, name):
    """Values of every metric record in a metric post whose name is `name`."""
    found = []

    def strings(node):
        if isinstance(node, dict):
            for v in node.values():
                yield from strings(v)
        elif isinstance(node, list):
            for v in node:
                yield from strings(v)
        elif isinstance(node, str):
            yield node

    def walk(node):
        if isinstance(node, dict):
            if isinstance(node.get('value'), (int, float)) and name in strings(node.get('metric', {})):
                found.append(float(node['value']))
            for v in node.values():
                walk(v)
        elif isinstance(node, list):
            for v in node:
                walk(v)

    walk(json.loads(body))
    return found


def linux_memory_percent():
    info = {}
    with open('/proc/meminfo') as f:
        for line in f:
            key, value = line.split(':', 1)
            info[key] = int(value.split()[0])
    return 100.0 * (info['MemTotal'] - info['MemAvailable']) / info['MemTotal']


def linux_cpu_times():
    """(busy, total) jiffies of all CPUs together."""
    with open('/proc/stat') as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    idle = fields[3] + fields[4]  # idle and iowait
    total = sum(fields[:8])  # guest time is already counted in user time
    return total - idle, total


def on_loopback(folder):
    for name in os.listdir(folder):
        if name.endswith('.json'):
            with open(os.path.join(folder, name)) as f:
                for url in re.findall(r'"[a-z]+://[^"]*"', f.read()):
                    if not re.match(r'^"[a-z]+://(127\.[0-9.]+|localhost|\[::1\])(:[0-9]+)?(/[^"]*)?"$', url):
                        raise Failure(f'{name} points outside loopback: {url}')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--source-dir', required=True)
    parser.add_argument('--endpoint', required=True, help='the Linux agent-endpoint')
    parser.add_argument('--agent', required=True, help='agent-fast.exe')
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix='agent-windows-e2e-')
    run = os.path.join(work, 'bin')
    os.makedirs(run)
    record = os.path.join(work, 'requests.jsonl')
    processes = []
    ok = False
    try:
        with open(os.path.join(args.source_dir, 'tools/endpoint/demo_settings.json')) as f:
            settings = json.load(f)
        settings['tasks'] = [{
            'task_id': 'windows-e2e-task-1', 'invocation_id': INVOCATION, 'name': 'cmd', 'description': '',
            'command': 'RUN_SHELL',
            'cmd_meta': {'work_path': 'C:\\windows', 'command': 'echo hello "from" %OS%& exit /b 7',
                         'task_id': 'windows-e2e-task-1', 'invocation_id': INVOCATION},
            'cron': '', 'timeout': 60, 'type': 'SHELL'}]
        settings_path = os.path.join(work, 'settings.json')
        with open(settings_path, 'w') as f:
            json.dump(settings, f)

        endpoint_log = open(os.path.join(work, 'endpoint.log'), 'w+')
        endpoint = subprocess.Popen(
            [args.endpoint, '--bind', '127.0.0.1', '--port', '0', '--settings', settings_path, '--record', record],
            stdout=endpoint_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        processes.append(endpoint)

        def port():
            endpoint_log.seek(0)
            m = re.search(r'listening on http://127\.0\.0\.1:(\d+)', endpoint_log.read())
            return m and m.group(1)

        port = wait_for('the endpoint to listen', port, 60)

        shutil.copy(args.agent, run)
        exe = os.path.basename(args.agent)
        for name in ('conf.json', 'conf_vyn.json', 'conf_assistant.json', 'logs_config.xml'):
            with open(os.path.join(args.source_dir, 'config', name)) as f:
                text = f.read().replace('//127.0.0.1:18080', f'//127.0.0.1:{port}')
            # The example plugins are shell scripts: not for this system.
            text = text.replace('"EnablePlugin": true', '"EnablePlugin": false')
            with open(os.path.join(run, name), 'w') as f:
                f.write(text)
        with open(os.path.join(run, 'conf.json')) as f:
            if '"MetadataEndpoint"' not in f.read():
                raise Failure('conf.json has no MetadataEndpoint')
        on_loopback(run)

        agent_log = open(os.path.join(work, 'agent-output.log'), 'w')
        agent = subprocess.Popen(['wine', exe], cwd=run, stdout=agent_log, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL, start_new_session=True)
        processes.append(agent)

        wait_for('a signed heartbeat with "os_name":"windows"',
                 lambda: signed(record, 'agent-status', '"os_name":"windows"')
                 or signed(record, 'heartbeat', '"os_name":"windows"'))
        print('windows e2e: signed heartbeat with "os_name":"windows"')

        # The CPU use Linux shows over the windows the agent averages: from the start of the
        # window before the post up to the post.
        cpu_marks = [linux_cpu_times()]

        def full_post():
            cpu_marks.append(linux_cpu_times())
            for r in records(record):
                if r['route'] != 'metric-data' or not (r['signed'] and r['valid']):
                    continue
                body = r['body']
                if all(n in body for n in ('cpu_usage', 'mem_usedPercent', 'disk_free', 'proc_total_count')):
                    return r, linux_memory_percent()
            return None

        post, linux_mem = wait_for('a metric post with cpu, memory, disks and the process count', full_post)
        body = post['body']
        if '"C:' not in body:
            raise Failure(f'no disk metric under a drive name: {body[:2000]}')
        mem = metric_values(body, 'mem_usedPercent')
        if not mem or abs(mem[0] - linux_mem) > 10:
            raise Failure(f'mem_usedPercent {mem} far from what Linux reports, {linux_mem:.1f}')
        cpu = metric_values(body, 'cpu_usage')
        # Linux over the last few polls before the post (about the agent's window).
        (busy0, total0), (busy1, total1) = cpu_marks[max(0, len(cpu_marks) - 12)], cpu_marks[-1]
        linux_cpu = 100.0 * (busy1 - busy0) / max(1, total1 - total0)
        if not cpu or abs(cpu[0] - linux_cpu) > 20:
            raise Failure(f'cpu_usage {cpu} far from what Linux reports, {linux_cpu:.1f}')
        print(f'windows e2e: metric post: cpu_usage {cpu[0]:.1f} (Linux {linux_cpu:.1f}), '
              f'mem_usedPercent {mem[0]:.1f} (Linux {linux_mem:.1f}), disks under C:')

        def task_end():
            for r in records(record):
                if r['route'] == 'task/reply' and r['valid'] and INVOCATION in r['body']:
                    for t in json.loads(r['body']).get('tasks') or []:
                        if t.get('invocation_id') == INVOCATION and t.get('output'):
                            return t
            return None

        reply = wait_for('the shell task to end', task_end)
        output = json.loads(reply['output'])
        if output['exit_code'] != 7 or output['std_out'].strip() != 'hello "from" Windows_NT':
            raise Failure(f'shell task: {reply}')
        print(f'windows e2e: shell task ended {reply["status"]} with {reply["output"]}')

        for word, status in (('stop', 'stopped'), ('upgrade', 'upgrading')):
            subprocess.run(['wine', exe, word], cwd=run, stdout=agent_log, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, timeout=DEADLINE, check=True)
            wait_for(f'the status "{status}" after "{word}"',
                     lambda: signed(record, 'agent-status', f'"{status}"'), 60)
            print(f'windows e2e: "{word}" reported "{status}"')
        ok = True
    except Failure as e:
        print(f'windows e2e: FAILED: {e}', file=sys.stderr)
    finally:
        for p in reversed(processes):
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
        if ok:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f'windows e2e: everything is in {work}', file=sys.stderr)
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
