#!/usr/bin/env python3
"""agent-fast.exe under Wine, as a new user runs it, against the Linux agent-endpoint on loopback.

Copies agent-fast.exe and the example configuration into a fresh folder whose name is not ASCII,
points every endpoint at the endpoint's port on 127.0.0.1, configures a plugin of each kind
(default, Custom Monitor, Event) once by a path relative to the agent's folder and once by an
absolute drive path (C:\\...), offers an upgrade package at a URL with a query string, and waits
for:
- agent-check.exe --collect --plugins beside it printing one collection with the six plugins;
- a signed heartbeat with "os_name":"windows", a metric post with cpu and memory (within 20 and 10
  points of what Linux reports at that time), network, disks under drive names ("C:") and the
  process count; the top-CPU inventory; the assistant heartbeat with the account ("DOMAIN\\user")
  and the environment ("windows", "amd64");
- the agent's own logs in its non-ASCII folder;
- the series and events of the six plugins;
- shell tasks run by cmd.exe: exit code and quotes; a non-ASCII line ("echo héllo wörld 日本",
  reported as the console's code page holds it) in a working directory with a non-ASCII name;
  a cron task that runs every two seconds until it is canceled;
- the package landing once, under the name of the URL's path, and not being fetched again;
- the agent's CPU with 20 silent tasks (ping -n 1000) running against its figure with one beside
  20 of the same commands started outside it (the idle figure printed too), and the CPU of the
  threads that wait for the commands; then their cancel;
- the command words "stop" and "upgrade" each reporting their status.
Every wait polls under a generous deadline; nothing sleeps for a set time. A failed check is
reported and the run goes on, so one run lists every failure.
Run by scripts/test-windows.sh (Wine prefix and server set up there).
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid

DEADLINE = 240  # seconds for any one condition: Wine starts slowly on a loaded machine
INVOCATION = 'windows-e2e-invocation-1'
TEXT_INVOCATION = 'windows-e2e-text'
CRON_INVOCATION = 'windows-e2e-cron'
PACKAGE = 'agent_1.2.3.zip'
SILENT_TASKS = 20
# What 20 more silent tasks may add, in points of one CPU: under Wine, each running task's state
# in the reply posts that the fast build sends 12 times a second costs about 0.15 (3 points for 20;
# 0.3 on Linux). The waits themselves are held to WAIT_MARGIN: a wait that looks at its child
# periodically shows there at once.
CPU_MARGIN = 5.0
WAIT_MARGIN = 0.5
WAITING_THREAD = 'shell completio'  # the thread name as Linux keeps it (15 bytes)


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


def count(path, route):
    return sum(1 for r in records(path) if r['route'] == route)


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
            with open(os.path.join(folder, name), encoding='utf-8') as f:
                for url in re.findall(r'"[a-z]+://[^"]*"', f.read()):
                    if not re.match(r'^"[a-z]+://(127\.[0-9.]+|localhost|\[::1\])(:[0-9]+)?(/[^"]*)?"$', url):
                        raise Failure(f'{name} points outside loopback: {url}')


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def control(port, token, path, body):
    """A call of the endpoint's control API, with the token the endpoint wrote into its file."""
    request = urllib.request.Request(f'http://127.0.0.1:{port}/_control/{path}', data=json.dumps(body).encode(),
                                     headers={'Content-Type': 'application/json', 'X-Control-Token': token},
                                     method='POST')
    with urllib.request.urlopen(request, timeout=30) as answer:
        text = answer.read()
    return json.loads(text) if text else None


def reported_tasks(path):
    """The latest reported state of every task, by invocation id, from the reply posts."""
    tasks = {}
    for r in records(path):
        if r['route'] == 'task/reply' and r['valid']:
            for t in json.loads(r['body']).get('tasks') or []:
                tasks[t.get('invocation_id')] = t
    return tasks


def task_end(path, invocation):
    t = reported_tasks(path).get(invocation)
    return t if t and t.get('output') else None


def process_cpu_seconds(pid):
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def threads_cpu_seconds(pid, name):
    """CPU seconds of the threads of `pid` named `name`, ended threads not counted, and how many
    there are."""
    total = count = 0
    for tid in os.listdir(f'/proc/{pid}/task'):
        try:
            with open(f'/proc/{pid}/task/{tid}/comm') as f:
                if f.read().strip() != name:
                    continue
            with open(f'/proc/{pid}/task/{tid}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
            total += int(fields[11]) + int(fields[12])
            count += 1
        except OSError:
            continue
    return total / os.sysconf('SC_CLK_TCK'), count


def wine_process(exe, session):
    """The Linux pid of the Wine process that runs `exe` in the session `session`."""
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            with open(f'/proc/{name}/cmdline', 'rb') as f:
                cmdline = f.read()
            if exe.encode() in cmdline and os.getsid(int(name)) == session:
                return int(name)
        except OSError:
            continue
    return None


def cpu_percent(pid, seconds_of_cpu_samples):
    """The CPU percent of `pid` over a window measured on the wall clock (the window's length is
    what is measured, not a pause)."""
    start_cpu, start = process_cpu_seconds(pid), time.monotonic()
    end = start + seconds_of_cpu_samples
    while time.monotonic() < end:
        time.sleep(0.5)
    return 100.0 * (process_cpu_seconds(pid) - start_cpu) / (time.monotonic() - start)


# Batch files for the plugins: each prints what its kind expects, under a name of its own.
def plugin_script(kind, where):
    name = f'e2e_{kind}_{where}'
    if kind == 'default':
        body = f'{{"collect_time":1700000000000,"data":[{{"metric_name":"{name}","metric_value":1}}]}}'
    elif kind == 'custom':
        body = ('[{"metric":{"namespace":"E2E.CUSTOM","dimensions":[{"name":"instance_id","value":"i-e2e"}],'
                f'"metric_name":"{name}"}},"ttl":600,"collect_time":1700000000000,"value":2,"unit":"Count"}}]')
    else:
        body = (f'[{{"event_name":"{name}","time":1700000000000,"detail":{{"resource_name":"e2e",'
                '"event_state":"alarm","event_level":"minor","event_user":"e2e"}}]')
    return name, f'@echo off\r\necho {body}\r\n'


PLUGIN_TYPES = {'default': 'Agent', 'custom': 'Custom Monitor', 'event': 'Event'}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--source-dir', required=True)
    parser.add_argument('--endpoint', required=True, help='the Linux agent-endpoint')
    parser.add_argument('--agent', required=True, help='agent-fast.exe')
    args = parser.parse_args()

    prefix = os.environ.get('WINEPREFIX', os.path.expanduser('~/.wine'))
    drive_c = os.path.join(prefix, 'drive_c')
    tag = uuid.uuid4().hex[:8]
    work = tempfile.mkdtemp(prefix='agent-windows-e2e-')
    # The install folder and the working directory of the tasks have names outside ASCII.
    home = os.path.join(work, 'agent-ünï-日本')
    run = os.path.join(home, 'bin')
    os.makedirs(run)
    plugins = os.path.join(home, 'plugins')
    os.makedirs(plugins)
    audit_name = f'auditü-{tag}'
    audit = os.path.join(drive_c, audit_name)
    os.makedirs(audit)
    absolute_plugins_name = f'agent-e2e-plugins-{tag}'
    absolute_plugins = os.path.join(drive_c, absolute_plugins_name)
    os.makedirs(absolute_plugins)
    record = os.path.join(work, 'requests.jsonl')
    processes = []
    failures = []

    def check(what, body):
        try:
            body()
        except Failure as e:
            failures.append(f'{what}: {e}')
            print(f'windows e2e: FAILED: {what}: {e}', file=sys.stderr)

    try:
        port = free_port()
        package_bytes = os.urandom(160 * 1024)
        package_path = os.path.join(work, PACKAGE)
        with open(package_path, 'wb') as f:
            f.write(package_bytes)

        with open(os.path.join(args.source_dir, 'tools/endpoint/demo_settings.json')) as f:
            settings = json.load(f)
        # A pre-signed object-storage URL: the query string is no part of the file's name.
        settings['agent_status']['version'] = '1.2.3'
        settings['agent_status']['download_url'] = f'http://127.0.0.1:{port}/packages/{PACKAGE}?token=abc&x=y%2Fz'
        settings['agent_status']['md5'] = hashlib.md5(package_bytes).hexdigest()
        settings['packages'] = {PACKAGE: package_path}

        def shell(invocation, work_path, command, cron='', timeout=60):
            return {'task_id': invocation + '-task', 'invocation_id': invocation, 'name': 'cmd', 'description': '',
                    'command': 'RUN_SHELL',
                    'cmd_meta': {'work_path': work_path, 'command': command, 'task_id': invocation + '-task',
                                 'invocation_id': invocation},
                    'cron': cron, 'timeout': timeout, 'type': 'SHELL'}

        audit_windows = f'C:\\{audit_name}'
        settings['tasks'] = [
            shell(INVOCATION, 'C:\\windows', 'echo hello "from" %OS%& exit /b 7'),
            shell(TEXT_INVOCATION, audit_windows, 'echo héllo wörld 日本& cd'),
            shell(CRON_INVOCATION, audit_windows, '>>cron-runs.txt echo tick', cron='*/2 * * * * *'),
        ]
        settings_path = os.path.join(work, 'settings.json')
        with open(settings_path, 'w', encoding='utf-8') as f:
            json.dump(settings, f, ensure_ascii=False)

        endpoint_log = open(os.path.join(work, 'endpoint.log'), 'w+')
        token_file = os.path.join(work, 'control-token')
        endpoint = subprocess.Popen(
            [args.endpoint, '--bind', '127.0.0.1', '--port', str(port), '--settings', settings_path, '--record',
             record, '--token-file', token_file],
            stdout=endpoint_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        processes.append(endpoint)

        def listening():
            endpoint_log.seek(0)
            return re.search(r'listening on http://127\.0\.0\.1:(\d+)', endpoint_log.read())

        wait_for('the endpoint to listen', listening, 60)
        with open(token_file) as f:
            token = f.read().strip()

        shutil.copy(args.agent, run)
        exe = os.path.basename(args.agent)
        for name in ('conf.json', 'conf_vyn.json', 'conf_assistant.json', 'logs_config.xml'):
            with open(os.path.join(args.source_dir, 'config', name)) as f:
                text = f.read().replace('//127.0.0.1:18080', f'//127.0.0.1:{port}')
            with open(os.path.join(run, name), 'w') as f:
                f.write(text)
        with open(os.path.join(run, 'conf_vyn.json')) as f:
            if '"EnablePlugin": true' not in f.read():
                raise Failure('conf_vyn.json does not switch plugins on')
        with open(os.path.join(run, 'conf.json')) as f:
            if '"MetadataEndpoint"' not in f.read():
                raise Failure('conf.json has no MetadataEndpoint')
        on_loopback(run)

        # Two plugins of each kind: one beside the agent, named relative to its folder, and one
        # on drive C: named by its absolute path.
        plugin_names = []
        entries = []
        for kind in PLUGIN_TYPES:
            for where, folder, path_of in (
                    ('relative', plugins, lambda file: f'../plugins/{file}'),
                    ('absolute', absolute_plugins, lambda file: f'C:\\{absolute_plugins_name}\\{file}')):
                name, script = plugin_script(kind, where)
                file = f'{kind}-{where}.cmd'
                with open(os.path.join(folder, file), 'w', newline='') as f:
                    f.write(script)
                plugin_names.append((kind, where, name))
                # Every 30 s in the fast build (a 60th of the crontime): six cmd.exe starts a
                # second would keep Wine busy enough for the agent's fuse to end it.
                entries.append({'path': path_of(file), 'crontime': 1800, 'type': PLUGIN_TYPES[kind],
                                'max_timeout_proc_num': 2})
        with open(os.path.join(plugins, 'conf.json'), 'w') as f:
            json.dump({'plugins': entries}, f)

        def check_collects():
            # The operator's tool beside the agent: one collection, plugins included, printed as
            # JSON and sent nowhere.
            check_exe = os.path.join(os.path.dirname(args.agent), 'agent-check.exe')
            shutil.copy(check_exe, run)
            done = subprocess.run(['wine', 'agent-check.exe', '--collect', '--plugins'], cwd=run,
                                  capture_output=True, stdin=subprocess.DEVNULL, timeout=DEADLINE)
            out = done.stdout.decode('utf-8', errors='replace')
            try:
                document = json.loads(out)
            except ValueError:
                raise Failure(f'agent-check --collect exited {done.returncode} without JSON: {out[:1000]} '
                              f'{done.stderr.decode("utf-8", errors="replace")[-2000:]}')
            missing = [n for _, _, n in plugin_names if n not in out]
            if done.returncode != 0 or '/metric-data' not in document or '/process-info' not in document \
                    or 'cpu_usage' not in out or missing:
                raise Failure(f'agent-check --collect exited {done.returncode}, plugins missing {missing}: '
                              f'{out[:2000]}')
            print(f'windows e2e: agent-check.exe --collect --plugins printed {len(document)} posts with '
                  f'the six plugins')

        check('agent-check --collect', check_collects)

        agent_log = open(os.path.join(work, 'agent-output.log'), 'w')
        agent = subprocess.Popen(['wine', exe], cwd=run, stdout=agent_log, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL, start_new_session=True)
        processes.append(agent)

        wait_for('a signed heartbeat with "os_name":"windows"',
                 lambda: signed(record, 'agent-status', '"os_name":"windows"')
                 or signed(record, 'heartbeat', '"os_name":"windows"'))
        print('windows e2e: signed heartbeat with "os_name":"windows"')

        def logs_in_the_install_folder():
            log = os.path.join(run, 'logs', 'vyn.log')
            wait_for(f'the agent\'s log {log}', lambda: os.path.exists(log) and os.path.getsize(log) > 0, 60)
            print(f'windows e2e: the agent logs into {os.path.dirname(log)}')

        check('logs in the install folder', logs_in_the_install_folder)

        def metric_post():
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

        check('metric post', metric_post)

        def inventory():
            def post():
                for r in records(record):
                    if r['route'] == 'process-info' and r['signed'] and r['valid']:
                        body = json.loads(r['body'])
                        listed = [p['info'] for p in body.get('processes') or []]
                        if listed and all(p['create_time'] > 0 and p['status'] for p in listed):
                            return listed
                return None

            listed = wait_for('a top-CPU inventory with running processes', post)
            print(f'windows e2e: inventory of {len(listed)} processes, the first {listed[0]["name"]}')

        check('inventory', inventory)

        def assistant_heartbeat():
            def body():
                for r in records(record):
                    if r['route'] == 'heartbeat' and r['signed'] and r['valid']:
                        hb = json.loads(r['body'])
                        if 'env_info' in hb:
                            return hb
                return None

            hb = wait_for('an assistant heartbeat with the environment', body)
            env = hb['env_info']
            if '\\' not in hb.get('user', '') or env.get('os') != 'windows' or env.get('arch') != 'amd64' \
                    or not env.get('hostname') or not env.get('ip'):
                raise Failure(f'assistant heartbeat: {hb}')
            print(f'windows e2e: assistant heartbeat from {hb["user"]} on {env}')

        check('assistant heartbeat', assistant_heartbeat)

        def plugin_results():
            for kind, where, name in plugin_names:
                route = 'events' if kind == 'event' else 'metric-data'
                wait_for(f'the {kind} plugin by {where} path ({name})', lambda: signed(record, route, f'"{name}"'))
            print('windows e2e: plugins of each kind by relative and by absolute drive path posted')

        check('plugins', plugin_results)

        def exit_code_task():
            reply = wait_for('the shell task to end', lambda: task_end(record, INVOCATION))
            output = json.loads(reply['output'])
            if output['exit_code'] != 7 or output['std_out'].strip() != 'hello "from" Windows_NT':
                raise Failure(f'shell task: {reply}')
            print(f'windows e2e: shell task ended {reply["status"]} with {reply["output"]}')

        check('shell task', exit_code_task)

        def text_task():
            reply = wait_for('the non-ASCII task to end', lambda: task_end(record, TEXT_INVOCATION))
            output = json.loads(reply['output'])
            lines = output['std_out'].split('\r\n')
            # The console's code page (437 under Wine by default) holds é and ö but not 日本.
            said = 'héllo wörld 日本'
            held = said.encode('cp437', errors='replace').decode('cp437')
            if output['exit_code'] != 0 or lines[0] not in (said, held) or lines[1] != audit_windows:
                raise Failure(f'non-ASCII task: {reply}')
            print(f'windows e2e: non-ASCII task printed {lines[:2]}')

        check('non-ASCII task', text_task)

        def cron_and_cancel():
            runs_file = os.path.join(audit, 'cron-runs.txt')

            def runs():
                try:
                    with open(runs_file) as f:
                        return sum(1 for line in f if line.strip() == 'tick')
                except FileNotFoundError:
                    return 0

            wait_for('three runs of the cron task', lambda: runs() >= 3)
            control(port, token, 'cancel', {'invocation_id': CRON_INVOCATION})
            wait_for('the cron task reported canceled',
                     lambda: (reported_tasks(record).get(CRON_INVOCATION) or {}).get('status') == 'CANCELED')
            after = runs()
            # Four cron periods by the endpoint's count of pulls (six a second in the fast build).
            pulls = count(record, 'task/pull')
            wait_for('four more seconds of pulls', lambda: count(record, 'task/pull') >= pulls + 24)
            if runs() > after + 1:  # one activation may have been under way
                raise Failure(f'the cron task ran on after its cancel: {after} then {runs()}')
            print(f'windows e2e: cron task ran {after} times, then was canceled')

        check('cron task and cancel', cron_and_cancel)

        def silent_tasks_cost_no_cpu():
            # Any running task turns on the reply cycle: a signed post of every task's state each
            # reply period, 12 a second in the fast build (60 times the standard rate). And every
            # task adds a cmd.exe and a ping.exe to the processes that the fast build's process
            # count, inventory and thread count go over 60 times as often as the agent does. Both
            # are the cost of the protocol and of the host's processes, not of waiting for the
            # children, so the 20 silent tasks are held to the figure with one silent task running
            # beside 20 of the same commands started outside the agent; the idle one is printed.
            pid = wait_for('the Linux process of the agent', lambda: wine_process(exe, agent.pid), 60)
            idle = cpu_percent(pid, 30)
            invocations = []

            def queue(n):
                for _ in range(n):
                    answer = control(port, token, 'shell-task', {'command': 'ping -n 1000 127.0.0.1 >nul',
                                                                 'work_path': 'C:\\windows', 'timeout': 3600,
                                                                 'cron': ''})
                    invocations.append(answer['invocation_id'])
                wait_for(f'{len(invocations)} silent tasks running',
                         lambda: all((reported_tasks(record).get(i) or {}).get('status') == 'RUNNING'
                                     for i in invocations))

            # The outside pings count one more time than the tasks' ones, to be told apart.
            def outside_pings():
                found = []
                for entry in os.listdir('/proc'):
                    try:
                        with open(f'/proc/{entry}/cmdline', 'rb') as cmdline:
                            words = cmdline.read().lower().split(b'\0')
                    except (OSError, ValueError):
                        continue
                    if words[0].split(b'\\')[-1] in (b'ping', b'ping.exe') and b'1001' in words:
                        found.append(int(entry))
                return found

            outside = [subprocess.Popen(['wine', 'cmd', '/c', 'ping -n 1001 127.0.0.1 >nul'],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                       for _ in range(SILENT_TASKS)]
            try:
                queue(1)
                wait_for(f'{SILENT_TASKS} pings outside the agent',
                         lambda: len(outside_pings()) >= SILENT_TASKS, 120)
                one = cpu_percent(pid, 30)
            finally:
                for process in outside:
                    process.kill()
                for found in outside_pings():
                    try:
                        os.kill(found, signal.SIGKILL)
                    except OSError:
                        pass
                for process in outside:
                    process.wait()
            queue(SILENT_TASKS)
            waits_before, _ = threads_cpu_seconds(pid, WAITING_THREAD)
            busy = cpu_percent(pid, 30)
            waits_after, waiting = threads_cpu_seconds(pid, WAITING_THREAD)
            waits = 100.0 * (waits_after - waits_before) / 30
            print(f'windows e2e: agent CPU idle {idle:.2f} %, with one silent task and {SILENT_TASKS} outside '
                  f'{one:.2f} %, with {SILENT_TASKS} more {busy:.2f} %, of which the threads waiting for the '
                  f'{SILENT_TASKS + 1} commands {waits:.2f} %')
            for i in invocations:
                control(port, token, 'cancel', {'invocation_id': i})
            wait_for('the silent tasks reported canceled',
                     lambda: all((reported_tasks(record).get(i) or {}).get('status') == 'CANCELED'
                                 for i in invocations))
            print(f'windows e2e: {len(invocations)} running tasks canceled')
            if waiting < SILENT_TASKS + 1:
                raise Failure(f'{waiting} threads named "{WAITING_THREAD}" for {SILENT_TASKS + 1} running tasks')
            if waits > WAIT_MARGIN:
                raise Failure(f'the threads waiting for {SILENT_TASKS + 1} silent commands took {waits:.2f} % of CPU')
            if busy > one + CPU_MARGIN:
                raise Failure(f'{SILENT_TASKS} silent tasks cost {busy - one:.2f} points of CPU')

        check('CPU with silent tasks', silent_tasks_cost_no_cpu)

        def upgrade_lands_once():
            tmp = os.path.join(run, '.tmp')
            landed = os.path.join(tmp, PACKAGE)

            def downloaded():
                if not os.path.exists(os.path.join(tmp, 'info')) or not os.path.exists(landed):
                    return False
                with open(landed, 'rb') as f:
                    return f.read() == package_bytes

            wait_for(f'the package as .tmp/{PACKAGE}', downloaded)
            heartbeats = count(record, 'agent-status')
            wait_for('five more heartbeats', lambda: count(record, 'agent-status') >= heartbeats + 5)
            fetched = count(record, 'packages')
            if fetched != 1:
                raise Failure(f'the package was fetched {fetched} times')
            strays = sorted(n for n in os.listdir(tmp) if n not in (PACKAGE, 'info'))
            if strays:
                raise Failure(f'.tmp holds more than the package and its record: {strays}')
            with open(os.path.join(tmp, 'info'), encoding='utf-8') as f:
                info = json.load(f)
            if info.get('version') != '1.2.3' or not info.get('file', '').endswith(PACKAGE):
                raise Failure(f'info file: {info}')
            print(f'windows e2e: the package landed once as .tmp/{PACKAGE}')

        check('upgrade with a query string', upgrade_lands_once)

        for word, status in (('stop', 'stopped'), ('upgrade', 'upgrading')):
            def command_word(word=word, status=status):
                subprocess.run(['wine', exe, word], cwd=run, stdout=agent_log, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL, timeout=DEADLINE, check=True)
                wait_for(f'the status "{status}" after "{word}"',
                         lambda: signed(record, 'agent-status', f'"{status}"'), 60)
                print(f'windows e2e: "{word}" reported "{status}"')

            check(f'command word {word}', command_word)
    except (Failure, OSError, subprocess.SubprocessError) as e:
        failures.append(str(e))
        print(f'windows e2e: FAILED: {e}', file=sys.stderr)
    finally:
        for p in reversed(processes):
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
        if not failures:
            shutil.rmtree(work, ignore_errors=True)
            shutil.rmtree(audit, ignore_errors=True)
            shutil.rmtree(absolute_plugins, ignore_errors=True)
        else:
            print(f'windows e2e: {len(failures)} failed; everything is in {work}', file=sys.stderr)
    return 0 if not failures else 1


if __name__ == '__main__':
    sys.exit(main())
