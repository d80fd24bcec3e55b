"""Children that misbehave: plugins that never exit, print endlessly, print binary garbage or
leave children holding their output pipe; shell tasks that print gigabytes, fork children,
outlast their time-out, and storms of cancels."""

import os

from harness import Failure, case, check, running_agent, shell_task, wait_for

# A plugin period of 60 s is one second in agent-fast; a run is killed after one period.
PLUGINS = (
    # (script, kind, body)
    ('never_exits.sh', '', 'exec sleep 300\n'),
    ('prints_endlessly.sh', '', 'exec yes\n'),
    ('prints_garbage.sh', 'Custom Monitor', 'head -c 65536 /dev/urandom\n'),
    ('prints_too_much.sh', 'Custom Monitor', 'yes | head -c 64M\n'),
    ('leaves_a_child.sh', 'Event', 'sleep 300 &\n'),
)


@case('plugins_misbehave', expected_seconds=45)
def plugins_misbehave(c):
    peer = c.endpoint()
    agent = c.agent(peer, enable_plugin=True)
    scripts = {name: '#!/bin/sh\n' + body for name, _, body in PLUGINS}
    agent.write_plugins([{'path': os.path.join(agent.plugins, name), 'crontime': 60, 'type': kind,
                          'max_timeout_proc_num': 1} for name, kind, _ in PLUGINS], scripts)
    agent.start()
    # Each run that does not end within its period is killed; both kinds of it, several times.
    agent.wait_logged('has not returned output for 60 seconds, so kill it(PID:', times=4)
    agent.wait_logged('Kill plugin(PID:', times=4)
    agent.wait_logged('Custom monitor plugin unmarshal error: ', times=2)
    agent.wait_logged('Custom monitor plugin unmarshal error: standard output is longer than 262144 bytes; '
                      'the rest was dropped')
    # The child left behind holding the pipe does not hold the run.
    agent.wait_logged('Event plugin read all stdout but get empty(normal event)', times=3)
    agent.wait_logged('Event plugin(PID:', times=3)
    c.expect_posting(agent, peer, peer.last_seq())


def final(replies, invocation):
    reply = replies.get(invocation)
    return reply if reply and reply['status'] not in ('', 'RUNNING', 'CREATED', 'SLEEPING') else None


def wait_final(agent, peer, invocation):
    try:
        return wait_for(f'the final reply of {invocation}',
                        lambda: agent.alive() and final(peer.replies(), invocation))
    except Failure as e:
        raise Failure(f'{e}; replies: {peer.replies().get(invocation)}') from None


@case('shell_tasks_misbehave', expected_seconds=50)
def shell_tasks_misbehave(c):
    peer, agent = running_agent(c)
    peer.queue_tasks([
        # Far more than is kept of an output; the rest is read and dropped.
        shell_task(1, 'yes gigabytes | head -c 512M; echo done'),
        # Children that outlive the command, holding its output pipe.
        shell_task(2, 'for i in 1 2 3 4 5 6 7 8; do sleep 300 & done; echo forked'),
        shell_task(3, 'sleep 300', timeout=1),
    ])
    printed = wait_final(agent, peer, 'inv-1')
    forked = wait_final(agent, peer, 'inv-2')
    timed_out = wait_final(agent, peer, 'inv-3')
    check(printed['status'] == 'SUCCEEDED' and len(printed['output']) <= 3 * 8192,
          f'printing task: {printed["status"]}, {len(printed["output"])} bytes of output')
    check(forked['status'] == 'SUCCEEDED' and 'forked' in forked['output'], f'forking task: {forked}')
    check(timed_out['status'] == 'TIMEOUT', f'timed-out task: {timed_out}')
    agent.wait_logged('Kill process(', name='assistant')

    # A storm of cancels for one running task and for ones that do not exist.
    peer.queue_tasks([shell_task(10, 'sleep 300', timeout=600)])
    wait_for('the long task reported running', lambda: agent.alive() and peer.replies().get('inv-10'))
    storm = [shell_task(100 + n, '', word='CANCEL', target='inv-10' if n % 2 else f'inv-missing-{n}')
             for n in range(40)]
    peer.queue_tasks(storm)
    canceled = wait_final(agent, peer, 'inv-10')
    check(canceled['status'] == 'CANCELED', f'canceled task: {canceled}')
    agent.wait_logged('AimedTask to cancel does not exist. Invocation id: inv-missing-', name='assistant')
    for n in range(40):
        wait_final(agent, peer, f'inv-{100 + n}')
    # The assistant still runs what it is given.
    peer.queue_tasks([shell_task(20, 'echo after the storm')])
    after = wait_final(agent, peer, 'inv-20')
    check(after['status'] == 'SUCCEEDED', f'task after the storm: {after}')
    c.expect_posting(agent, peer, peer.last_seq())
