"""What a root agent keeps to itself: the programs it starts see only standard input, output and
error, and a time-out or cancel ends their whole process tree, also what left the session; its
logs are not world-readable under umask 022; an offered package name cannot replace its own
files, a query is no part of the name, and a package is on disk before the info file records
it; it makes no core file unless asked, also as another user, where it says that children get
no cgroup. Cases that need root (cgroups, another user) or strace skip with the reason without."""

import hashlib
import json
import os
import re
import shutil
import stat

from harness import MIB, Failure, Skip, case, check, read_text, running_agent, shell_task, wait_for, write_file
from .children import wait_final

NOBODY = 65534


def std_out(reply):
    return json.loads(reply['output'])['std_out']


def containment(agent):
    """How the agent says it holds its children's process trees."""
    found = wait_for('the containment line', lambda: agent.alive() and re.search(
        r'Each shell task and plugin runs in ([^\n]*)', agent.log()))
    return found.group(1)


def ended(pid):
    """Gone, or a zombie that its new parent has not reaped yet."""
    fields = read_text(f'/proc/{pid}/stat').rsplit(')', 1)[-1].split()
    return not fields or fields[0] in ('Z', 'X')


def run_cgroups(pid):
    """The cgroups that agent `pid` made for its children and that still exist."""
    own = next((line[3:] for line in read_text(f'/proc/{pid}/cgroup').splitlines() if line.startswith('0::')), None)
    if own is None:
        return []
    for line in read_text('/proc/self/mountinfo').splitlines():
        fields = line.split()
        dash = fields.index('-') if '-' in fields else -1
        if dash > 0 and fields[dash + 1] == 'cgroup2' and fields[3] == '/':
            folder = fields[4] + (own if own != '/' else '')
            return [e for e in os.listdir(folder) if e.startswith(f'agent-run-{pid}-')] if os.path.isdir(folder) else []
    return []


# A plugin that lists the descriptors it was started with. The script's own shell holds the
# script open (close-on-exec), so the listing comes from the shell it execs, which has nothing of
# its own open. A custom monitor plugin's output is logged whole at debug level.
LIST_FDS = "#!/bin/sh\nexec /bin/sh -c 'ls /proc/$$/fd; :'\n"
PLUGIN_OUTPUT = re.compile(r'Custom monitor plugin original output is: (.*?), PID: \d+', re.S)


@case('children_see_only_standard_descriptors', expected_seconds=40)
def children_descriptors(c):
    peer = c.endpoint()
    agent = c.agent(peer, enable_plugin=True)
    plugin = os.path.join(agent.plugins, 'list_fds.sh')
    agent.write_plugins([{'path': plugin, 'crontime': 60, 'type': 'Custom Monitor', 'max_timeout_proc_num': 1}],
                        {'list_fds.sh': LIST_FDS})
    agent.start()
    c.expect_posting(agent, peer, 0)
    # The agent holds its logs, sockets and socket pairs open meanwhile.
    peer.queue_tasks([shell_task(1, 'ls /proc/$$/fd; :'), shell_task(2, 'ls -l /proc/$$/fd; :')])
    listed = wait_final(agent, peer, 'inv-1')
    described = std_out(wait_final(agent, peer, 'inv-2'))
    check(listed['status'] == 'SUCCEEDED' and std_out(listed).split() == ['0', '1', '2'],
          f'a shell task sees more than 0, 1 and 2: {described}')
    outputs = wait_for("the plugin's listing", lambda: agent.alive() and PLUGIN_OUTPUT.findall(agent.log()))
    for output in outputs:
        check(output.split() == ['0', '1', '2'], f'a plugin sees more than 0, 1 and 2: {output!r}')


def escapee_task(number, pid_file, timeout):
    """A shell task that starts a process in a session of its own, waits until it runs (its pid in
    `pid_file`), then outlasts `timeout`."""
    return shell_task(number, f"setsid sh -c 'echo $$ > {pid_file}.part; mv {pid_file}.part {pid_file}; "
                              f"exec sleep 600' & until [ -s {pid_file} ]; do sleep 0.1; done; sleep 300",
                      timeout=timeout)


@case('task_trees_end_with_their_task', expected_seconds=50)
def task_trees(c):
    if os.geteuid() != 0:
        raise Skip('not root: the agent cannot make cgroups for its children')
    peer, agent = running_agent(c)
    held = containment(agent)
    if not held.startswith('a cgroup of its own'):
        raise Skip(f'no cgroups for children on this system: {held}')
    timed_out_file = os.path.join(c.folder, 'timed-out.pid')
    canceled_file = os.path.join(c.folder, 'canceled.pid')
    peer.queue_tasks([escapee_task(1, timed_out_file, timeout=10), escapee_task(2, canceled_file, timeout=600)])

    reply = wait_final(agent, peer, 'inv-1')
    check(reply['status'] == 'TIMEOUT', f'timed-out task: {reply}')
    check(os.path.exists(timed_out_file), 'the escaping process never ran within the time-out')
    escapee = int(read_text(timed_out_file))
    wait_for(f'the end of process {escapee}, which left the session of a timed-out task', lambda: ended(escapee))

    wait_for('the second escaping process', lambda: agent.alive() and read_text(canceled_file))
    peer.queue_tasks([shell_task(3, '', word='CANCEL', target='inv-2')])
    reply = wait_final(agent, peer, 'inv-2')
    check(reply['status'] == 'CANCELED', f'canceled task: {reply}')
    escapee = int(read_text(canceled_file))
    wait_for(f'the end of process {escapee}, which left the session of a canceled task', lambda: ended(escapee))
    wait_for("the removal of the runs' cgroups", lambda: agent.alive() and not run_cgroups(agent.pid()))


PACKAGE = 'agent-9.9.9.zip'


def offer(peer, version, url, content=b''):
    peer.settings['agent_status'].update(version=version, download_url=url, md5=hashlib.md5(content).hexdigest())
    peer.control('POST', 'settings', peer.settings)


def fetches(peer, name):
    return len(peer.control('GET', f'requests?path=/packages/{name}'))


def strace_events(trace):
    """(call, paths) of each successful fsync and rename of an `strace -f -y` log, in order: the
    path of the descriptor flushed, the two paths renamed. A call that another thread's call
    interrupted in the log is joined with its resumption."""
    pending = {}
    events = []
    for line in trace.splitlines():
        pid, _, text = line.partition(' ')
        text = text.strip()
        if text.endswith('<unfinished ...>'):
            pending[pid] = text[:-len('<unfinished ...>')]
            continue
        resumed = re.match(r'<\.\.\. \w+ resumed>(.*)', text)
        if resumed:
            text = pending.pop(pid, '') + resumed.group(1)
        found = re.match(r'(fsync|rename|renameat|renameat2)\((.*)\)\s+= 0$', text)
        if not found:
            continue
        if found.group(1) == 'fsync':
            events.append(('fsync', re.findall(r'<([^>]*)>', found.group(2))))
        else:
            events.append(('rename', re.findall(r'"([^"]*)"', found.group(2))))
    return events


@case('files_kept_to_root_and_packages_to_their_names', expected_seconds=50)
def files_and_packages(c):
    strace = shutil.which('strace')
    peer = c.endpoint()
    trace_file = os.path.join(c.folder, 'trace.txt')
    launcher = [strace, '-f', '-qq', '-y', '--seccomp-bpf', '-e', 'trace=fsync,rename,renameat,renameat2',
                '-e', 'signal=none', '-o', trace_file] if strace else []
    agent = c.agent(peer, umask=0o022, launcher=launcher)
    agent.start()
    c.expect_posting(agent, peer, 0)

    # A pre-signed URL: the query is no part of the name; the package lands once.
    package = os.path.join(c.folder, PACKAGE)
    content = os.urandom(MIB)
    write_file(package, content)
    peer.settings['packages'] = {PACKAGE: package, 'info': package}
    offer(peer, '9.9.9', f'{peer.url}/packages/{PACKAGE}?token=abc&expires=1', content)
    agent.wait_logged('Download new package success.')
    agent.wait_logged('Already download the new package.', times=3)
    tmp = os.path.join(agent.bin, '.tmp')
    check(sorted(os.listdir(tmp)) == [PACKAGE, 'info'], f'.tmp holds {sorted(os.listdir(tmp))}')
    check(fetches(peer, PACKAGE) == 1, f'the package was fetched {fetches(peer, PACKAGE)} times')
    record = read_text(os.path.join(tmp, 'info'))

    # A package named like the agent's own info file is refused; the record stays.
    offer(peer, '9.9.10', f'{peer.url}/packages/info', content)
    agent.wait_logged('Write new package to local failed, err: invalid package name [info] in download url.')
    check(read_text(os.path.join(tmp, 'info')) == record, f'the info file changed: {read_text(os.path.join(tmp, "info"))}')
    check(fetches(peer, 'info') == 0, 'a package named info was fetched')

    # Under umask 022 nothing the agent wrote in its logs folder or in .tmp is world-readable.
    modes = {'logs': 0o750, '.tmp/info': 0o600, f'.tmp/{PACKAGE}': 0o700}
    modes.update({f'logs/{name}': 0o640 for name in os.listdir(os.path.join(agent.bin, 'logs'))})
    for name, wanted in modes.items():
        mode = stat.S_IMODE(os.stat(os.path.join(agent.bin, name)).st_mode)
        check(mode == wanted, f'{name} has mode {mode:o}, not {wanted:o}')

    if not strace:
        c.note('no strace: the order of flushes and renames was not checked')
        return
    # The package is flushed before its rename, the rename before the info file is written, and
    # the info file the same way.
    events = strace_events(read_text(trace_file))
    renames = [i for i, (call, paths) in enumerate(events) if call == 'rename' and paths[-1].startswith(tmp + '/')]
    check(len(renames) == 2, f'renames into .tmp: {[events[i] for i in renames]}')
    package_rename, info_rename = renames
    partial, target = events[package_rename][1][0], events[package_rename][1][-1]
    check(target == os.path.join(tmp, PACKAGE) and events[info_rename][1][-1] == os.path.join(tmp, 'info'),
          f'renames: {events[package_rename]}, {events[info_rename]}')
    check(('fsync', [partial]) in events[:package_rename], f'the package was not flushed before its rename: {events}')
    check(('fsync', [tmp]) in events[package_rename:info_rename], f'.tmp was not flushed between the renames: {events}')
    info_partial = events[info_rename][1][0]
    check(('fsync', [info_partial]) in events[package_rename:info_rename], f'the info file was not flushed: {events}')
    check(('fsync', [tmp]) in events[info_rename:], f'.tmp was not flushed after the info file: {events}')


def passable_by(uid, path):
    """Whether every folder above `path` lets `uid` through (others' execute bit, or owned by it)."""
    path = os.path.dirname(os.path.abspath(path))
    while True:
        st = os.stat(path)
        if not (st.st_mode & stat.S_IXOTH or st.st_uid == uid):
            return False
        if path == '/':
            return True
        path = os.path.dirname(path)


@case('unprivileged_agent_makes_no_core', expected_seconds=50)
def unprivileged(c):
    if os.geteuid() != 0:
        raise Skip('not root: cannot start the agent as another user')
    if not shutil.which('setpriv'):
        raise Skip('no setpriv to start the agent as another user')
    peer = c.endpoint()
    for number, allow in ((1, False), (2, True)):
        agent = c.agent(peer, name=f'agent-{number}', env={'AGENT_ALLOW_CORE_DUMPS': '1'} if allow else {},
                        launcher=['setpriv', f'--reuid={NOBODY}', f'--regid={NOBODY}', '--clear-groups'])
        if not passable_by(NOBODY, agent.bin):
            raise Skip(f'user {NOBODY} cannot reach {agent.bin}')
        os.chown(agent.bin, NOBODY, NOBODY)
        agent.start()
        c.expect_posting(agent, peer, peer.last_seq())
        held = containment(agent)
        check(held.startswith('its own process group') and 'no cgroup: ' in held, f'as another user: {held}')
        # A process that may not dump core has the entries of its /proc folder owned by root.
        owner = os.stat(f'/proc/{agent.pid()}/status').st_uid
        check(owner == (NOBODY if allow else 0), f'/proc of the agent belongs to {owner} (core dumps '
                                                 f'{"allowed" if allow else "forbidden"})')
        if allow:
            agent.wait_logged('Core dumps stay possible (AGENT_ALLOW_CORE_DUMPS=1)')
        # Its tasks may dump core again.
        peer.queue_tasks([shell_task(number, 'stat -c %u /proc/$$/status')])
        reply = wait_final(agent, peer, f'inv-{number}')
        check(std_out(reply).strip() == str(NOBODY), f'a task of the agent: {reply}')
        agent.stop()
