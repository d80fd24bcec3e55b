"""The wall clock jumping a day forwards and a day backwards under the running agent, through
libfaketime's control file (the monotonic clock is left alone, as a real clock step leaves it):
cron activations neither burst nor stall, expired temporary credentials are fetched again, and
posting resumes once the clock is right again."""

import os
import time

from harness import DEADLINE, SANITIZER, Skip, case, check, running_agent, shell_task, wait_for, write_file

LIBFAKETIME = '/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1'
TICK = 'Run "echo cron-tick" finished'


def ticks(agent):
    return agent.count(TICK, name='assistant')


def expect_steady_ticks(agent, what):
    """Two more activations of the every-two-seconds task, and no burst of them."""
    before, started = ticks(agent), time.monotonic()
    wait_for(f'two cron activations {what}', lambda: agent.alive() and ticks(agent) >= before + 2)
    elapsed = time.monotonic() - started
    check(ticks(agent) - before <= elapsed / 2 + 3,
          f'{ticks(agent) - before} cron activations in {elapsed:.1f} s {what}')


@case('clock_jumps', expected_seconds=60)
def clock_jumps(c):
    if not os.path.exists(LIBFAKETIME):
        raise Skip(f'{LIBFAKETIME} is not installed (Debian package libfaketime)')
    offset = os.path.join(c.folder, 'clock-offset')
    write_file(offset, '+0\n')
    env = {'LD_PRELOAD': LIBFAKETIME, 'FAKETIME_TIMESTAMP_FILE': offset, 'FAKETIME_NO_CACHE': '1',
           'DONT_FAKE_MONOTONIC': '1'}
    if SANITIZER == 'address':
        # AddressSanitizer wants its runtime first among the loaded libraries; libfaketime only
        # wraps the clock functions, which it does not intercept.
        env['ASAN_OPTIONS'] = os.environ.get('ASAN_OPTIONS', '') + ':verify_asan_link_order=0'
    peer, agent = running_agent(c, env=env)
    peer.queue_tasks([shell_task(1, 'echo cron-tick', timeout=30, cron='*/2 * * * * *')])
    expect_steady_ticks(agent, 'before the jumps')

    refreshed = agent.count('Need to refresh aksk')
    write_file(offset, '+1d\n')
    expect_steady_ticks(agent, 'after a jump forwards')
    # The temporary credentials expired with the jump.
    wait_for('"Need to refresh aksk" after the jump forwards',
             lambda: agent.alive() and agent.count('Need to refresh aksk') > refreshed, deadline=DEADLINE)

    write_file(offset, '-1d\n')
    expect_steady_ticks(agent, 'after a jump backwards')

    write_file(offset, '+0\n')
    expect_steady_ticks(agent, 'with the clock right again')
    c.expect_posting(agent, peer, peer.last_seq())
