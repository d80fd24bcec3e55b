"""The system under the agent fails: its .tmp folder full or read-only while a package is
downloaded, and the pids cgroup refusing new threads for a while. Both need root (mounts,
cgroups); without it, or without a pids cgroup hierarchy, the cases skip with the reason."""

import hashlib
import os
import subprocess

from harness import MIB, Skip, all_routes, case, cgroup_roots, check, remove_cgroup, running_agent, write_file

PACKAGE = 'agent-9.9.9.tar.gz'


def mount(c, *argv):
    done = subprocess.run(['mount', *argv], capture_output=True, text=True)
    if done.returncode != 0:
        raise Skip(f'cannot mount ({done.stderr.strip() or done.returncode}): needs root and mount rights')


def offer_package(c, peer):
    """Makes the endpoint offer a 2 MiB package of another version in every heartbeat answer."""
    package = os.path.join(c.folder, PACKAGE)
    content = os.urandom(2 * MIB)
    write_file(package, content)
    peer.settings['agent_status'].update(version='9.9.9', download_url=f'{peer.url}/packages/{PACKAGE}',
                                         md5=hashlib.md5(content).hexdigest())
    peer.settings['packages'] = {PACKAGE: package}
    peer.control('POST', 'settings', peer.settings)


@case('package_download_tmp_full_or_read_only', expected_seconds=45)
def package_tmp(c):
    if os.geteuid() != 0:
        raise Skip('not root: cannot mount a small or read-only .tmp')
    peer, agent = running_agent(c)
    tmp = os.path.join(agent.bin, '.tmp')
    os.makedirs(tmp, exist_ok=True)
    # Full: a 64 KiB file system under a 2 MiB package.
    mount(c, '-t', 'tmpfs', '-o', 'size=64k,mode=0700', 'tmpfs', tmp)
    c.defer(lambda: subprocess.run(['umount', '-l', tmp], capture_output=True))
    offer_package(c, peer)
    agent.wait_logged('Write new package to local failed, err: ')
    agent.wait_logged('Download new package failed, err:')
    agent.wait_logged('no space left on device')
    # Read-only.
    mount(c, '-o', 'remount,ro', tmp)
    agent.wait_logged('read-only file system')
    c.expect_posting(agent, peer, peer.last_seq())
    # Room again: the package arrives whole.
    subprocess.run(['umount', tmp], check=True, capture_output=True)
    agent.wait_logged('Download new package success.')
    with open(os.path.join(tmp, PACKAGE), 'rb') as f:
        check(hashlib.md5(f.read()).hexdigest() == peer.settings['agent_status']['md5'], 'the package is not whole')
    c.expect_posting(agent, peer, peer.last_seq())


def write_control(group, name, value):
    with open(os.path.join(group, name), 'w') as f:
        f.write(str(value))


@case('threads_refused_for_a_while', expected_seconds=45)
def threads_refused(c):
    roots = cgroup_roots()
    if os.geteuid() != 0 or not roots:
        raise Skip('no writable pids cgroup hierarchy (needs root and /sys/fs/cgroup/pids)')
    peer, agent = running_agent(c)
    group = os.path.join(roots[0], f'{c.suite.tag}-{c.name}')
    os.mkdir(group)
    c.defer(lambda: remove_cgroup(group))
    write_control(group, 'cgroup.procs', agent.pid())
    # Every new thread and child is refused. A limit of the count the agent has now would not do:
    # a short-lived thread that happens to be running at that moment leaves a slot that each later
    # thread takes in turn once it has ended, so refusals become rare.
    write_control(group, 'pids.max', 1)
    # Slow answers keep the parked workers busy, so that the ticks' work needs new threads; without
    # them refusals depend on what else happens to overlap on the host.
    peer.misbehave(all_routes(delay_ms=3000))
    agent.wait_logged('Failed to start task ', times=5)
    agent.wait_logged('Resource temporarily unavailable')
    write_control(group, 'pids.max', 'max')
    peer.behave()
    c.expect_posting(agent, peer, peer.last_seq())
