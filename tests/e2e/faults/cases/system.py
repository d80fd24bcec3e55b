"""The system under the agent fails or looks unusual: its .tmp folder full or read-only while a
package is downloaded, the pids cgroup refusing new threads for a while, and a disk that is
mounted only as bind mounts of a file and of a directory, as a container host shows its disk.
They need root (mounts, cgroups, loop devices); without it, or without a pids cgroup hierarchy or
the tools, the cases skip with the reason."""

import hashlib
import json
import os
import shlex
import shutil
import subprocess

from harness import (MIB, Skip, all_routes, case, cgroup_roots, check, remove_cgroup, running_agent, wait_for,
                     write_file)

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


def disk_series(peer, since=0):
    """The mount points of the disk series in the accepted metric posts after `since`."""
    points = set()
    for request in peer.answered('metric-data', 201, since):
        try:
            records = json.loads(request.get('body') or '[]')
        except ValueError:
            continue
        for record in records if isinstance(records, list) else []:
            extra = (record.get('metric') or {}).get('extra_info') or {}
            if extra.get('origin_metric_name') == 'disk_free':
                points.add(extra.get('metric_prefix'))
    return points


@case('disk_seen_only_through_bind_mounts', expected_seconds=40)
def disk_through_binds(c):
    if os.geteuid() != 0:
        raise Skip('not root: cannot attach a loop device or mount in a namespace of its own')
    for tool in ('mkfs.ext4', 'unshare', 'mount'):
        if shutil.which(tool) is None:
            raise Skip(f'{tool} is not installed')
    # A small ext4 image holding a file and a directory, made without mounting it here.
    content = os.path.join(c.folder, 'disk-content')
    os.makedirs(os.path.join(content, 'data'))
    write_file(os.path.join(content, 'resolv.conf'), 'nameserver 127.0.0.1\n')
    image = os.path.join(c.folder, 'disk.img')
    with open(image, 'wb') as f:
        f.truncate(16 * MIB)
    made = subprocess.run(['mkfs.ext4', '-q', '-F', '-d', content, image], capture_output=True, text=True)
    if made.returncode != 0:
        raise Skip(f'mkfs.ext4 -d failed: {made.stderr.strip()}')
    disk, file_point, dir_point = (os.path.join(c.folder, name) for name in ('disk', 'filebind', 'dirbind'))
    os.makedirs(disk)
    os.makedirs(dir_point)
    write_file(file_point, '')
    # In a mount namespace of the agent's own: the disk is bound as a file, then as a directory,
    # and its own mount goes, as inside a container whose host disk holds /etc/resolv.conf and a
    # data volume. The loop device is released with the namespace.
    q = shlex.quote
    script = (f'set -e; mount -o loop {q(image)} {q(disk)}; mount --bind {q(disk)}/resolv.conf {q(file_point)}; '
              f'mount --bind {q(disk)}/data {q(dir_point)}; umount {q(disk)}; exec "$0"')
    peer = c.endpoint()
    agent = c.agent(peer, launcher=['unshare', '--mount', '--propagation', 'private', 'sh', '-c', script])
    agent.start()
    c.expect_posting(agent, peer, 0)
    since = peer.last_seq()
    points = wait_for(f'a disk series under {dir_point}',
                      lambda: agent.alive() and dir_point in disk_series(peer, since) and disk_series(peer, since))
    check(file_point not in points, f'the disk was posted under the file {file_point}: {sorted(points)}')
    check('/' in points, f'no series for "/": {sorted(points)}')
