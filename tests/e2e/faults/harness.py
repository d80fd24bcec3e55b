"""The pieces every fault case is made of: a reference endpoint process, an agent-fast process
in a folder of its own with its configuration, a sampler of the agent's resident memory and
thread count, and the clean-up that leaves no process, mount, cgroup or file behind.

Every wait polls for its condition under a generous deadline; nothing sleeps for a set time
to let something happen.
"""

import ctypes
import json
import os
import shutil
import signal
import ssl
import subprocess
import threading
import time
import urllib.error
import urllib.request

MIB = 1024 * 1024
# 'address' or 'thread' when the binaries are a sanitizer build (set by scripts/sanitize.sh).
SANITIZER = os.environ.get('AGENT_SANITIZER', '')
# Whatever the fault, the agent's resident memory stays below this. A sanitizer build's shadow
# memory and its quarantine of freed blocks put it at several times the real agent's, so there
# only runaway growth counts; the real bound is checked by the plain build.
RSS_LIMIT = (1024 if SANITIZER else 32) * MIB
# What tells a sanitized agent where to write its reports and what to ignore.
SANITIZER_VARIABLES = ('ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS', 'TSAN_OPTIONS')
# Whatever the fault, the agent's thread count stays at or below this: its long-lived tasks
# (about 20), at most a few cycles of each periodic exchange in flight while a peer stalls,
# a listener and a completion task per running shell command, a scheduler per cron task and
# the runs of at most two plugins of each kind.
THREAD_LIMIT = 64
DEADLINE = 60  # seconds for any one condition

INSTANCE = 'i-faults-0001'
PROJECT = 'p-faults'
CONF_ACCESS, CONF_SECRET = 'faults-conf-access', 'faults-conf-secret'
TEMP_ACCESS, TEMP_SECRET, TEMP_TOKEN = 'faults-temp-access', 'faults-temp-secret', 'faults-temp-token'
API_ROUTES = ('agent-status', 'metric-data', 'detailed-metric-data', 'process-info', 'events',
              'heartbeat', 'task/pull', 'task/reply')


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def wait_for(what, probe, deadline=DEADLINE, interval=0.25):
    """Calls probe until it gives something true; gives that, or fails naming `what`."""
    end = time.monotonic() + deadline
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure(f'timed out after {deadline} s waiting for {what}')
        time.sleep(interval)


def check(condition, message):
    if not condition:
        raise Failure(message)


def path(route):
    """The path of a route as the agent requests it."""
    if route in ('meta_data.json', 'securitykey'):
        return f'/openstack/latest/{route}'
    if route == 'task/pull':
        return f'/V1.0/{PROJECT}/task/pull/{INSTANCE}'
    return f'/V1.0/{PROJECT}/{route}'


def default_settings():
    return {
        'identity': {'uuid': INSTANCE, 'project_id': PROJECT, 'app_task': '', 'resource_spec_code': 's3.small.1'},
        'credentials': [{'access': CONF_ACCESS, 'secret': CONF_SECRET}],
        'temporary_credentials': {'access': TEMP_ACCESS, 'secret': TEMP_SECRET, 'securitytoken': TEMP_TOKEN,
                                  'lifetime_seconds': 3600},
        'agent_status': {'version': '1.2.2', 'download_url': '', 'md5': '',
                         'vyn_config': {'enable': True, 'enable_processes': '[]', 'specified_procs': []}},
        'assist_switch': True,
        'tasks': [],
        'misbehaviour': {},
    }


def all_routes(**misbehaviour):
    """The same misbehaviour on every route of the monitoring and assistant endpoints."""
    return {route: dict(misbehaviour) for route in API_ROUTES}


def shell_task(number, command, timeout=60, cron='', work_path='/tmp', word='RUN_SHELL', target=''):
    invocation = f'inv-{number}'
    return {'task_id': f'task-{number}', 'invocation_id': invocation, 'name': f'fault task {number}',
            'description': 'fault injection', 'command': word,
            'cmd_meta': {'work_path': work_path, 'command': command, 'task_id': f'task-{number}',
                         'invocation_id': target or invocation},
            'cron': cron, 'timeout': timeout, 'type': 'SHELL'}


def logger_xml(level='debug'):
    def logger(name):
        return (f'<![CDATA[\n<logger level="{level}">\n'
                f'  <rotating filename="logs/{name}.log" max_size="67108864" max_files="2"/>\n'
                f'</logger>\n]]>')
    return (f'<logs>\n  <common>{logger("common")}</common>\n  <vyn>{logger("vyn")}</vyn>\n'
            f'  <assistant>{logger("assistant")}</assistant>\n</logs>\n')


def read_text(file_path):
    try:
        with open(file_path, 'rb') as f:
            return f.read().decode('utf-8', 'replace')
    except OSError:
        return ''


def write_file(file_path, content, mode=None):
    """Writes a file whole: a reader sees the old content or the new one, never a part."""
    part = f'{file_path}.part'
    with open(part, 'wb') as f:
        f.write(content.encode() if isinstance(content, str) else content)
    if mode is not None:
        os.chmod(part, mode)
    os.replace(part, file_path)


class Suite:
    """The run as a whole: where the executables are, where the cases work, and the clean-up
    registry that the driver empties even when a case fails or the run is interrupted."""

    def __init__(self, build_dir, source_dir, run_root):
        self.build_dir = os.path.abspath(build_dir)
        self.source_dir = os.path.abspath(source_dir)
        self.agent_binary = os.path.join(self.build_dir, 'agent-fast')
        self.endpoint_binary = os.path.join(self.build_dir, 'agent-endpoint')
        self.run_root = os.path.abspath(run_root)
        self.tag = f'agent-faults-{os.getpid()}'
        self.work = os.path.join(self.run_root, str(os.getpid()))
        self._lock = threading.Lock()
        self._processes = {}  # pid -> Popen of every process started here
        # Processes that the agent's children leave behind become ours, so they can be found and
        # ended; without this they would belong to init and outlive the run.
        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_CHILD_SUBREAPER = 36
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    def prepare(self):
        for missing in (self.agent_binary, self.endpoint_binary):
            if not os.access(missing, os.X_OK):
                raise Failure(f'{missing} is not built')
        self.sweep_leftovers()
        os.makedirs(self.work)

    def sweep_leftovers(self):
        """Removes what runs that ended without their clean-up (killed) left under the run root:
        mounts, cgroups and folders of processes that no longer exist."""
        os.makedirs(self.run_root, exist_ok=True)
        for entry in os.listdir(self.run_root):
            if entry.isdigit() and not os.path.exists(f'/proc/{entry}'):
                stale = os.path.join(self.run_root, entry)
                unmount_below(stale)
                shutil.rmtree(stale, ignore_errors=True)
        for root in cgroup_roots():
            for entry in os.listdir(root):
                owner = entry.split('-')[2] if entry.startswith('agent-faults-') else ''
                if owner.isdigit() and not os.path.exists(f'/proc/{owner}'):
                    remove_cgroup(os.path.join(root, entry))

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, start_new_session=True, **kwargs)
        with self._lock:
            self._processes[process.pid] = process
        return process

    def end(self, process, sig=signal.SIGKILL):
        """Ends a process started here and everything in its session, and reaps it."""
        kill_session(process.pid, sig)
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            kill_session(process.pid, signal.SIGKILL)
            process.wait()
        with self._lock:
            self._processes.pop(process.pid, None)

    def end_everything(self):
        with self._lock:
            processes = list(self._processes.values())
        for process in processes:
            self.end(process)
        # Whatever was left behind by the agent's children and became ours.
        for pid in children_of(os.getpid()):
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass

    def reap_orphans(self):
        """Reaps processes left behind by the agent's children that ended and became ours."""
        with self._lock:
            known = set(self._processes)
        for pid in children_of(os.getpid()):
            if pid in known:
                continue
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass


def children_of(parent):
    pids = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        stat = read_text(f'/proc/{entry}/stat')
        fields = stat.rsplit(')', 1)[-1].split()
        if len(fields) > 1 and fields[1] == str(parent):
            pids.append(int(entry))
    return pids


def session_members(sid):
    members = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        fields = read_text(f'/proc/{entry}/stat').rsplit(')', 1)[-1].split()
        if len(fields) > 3 and fields[3] == str(sid):
            members.append(int(entry))
    return members


def kill_session(sid, sig):
    """Signals the session leader and every process in its session (the agent's plugins and
    shell commands run in process groups of their own, inside the agent's session)."""
    for pid in [sid] + session_members(sid):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def mounts():
    with open('/proc/self/mounts') as f:
        return [line.split()[1].replace('\\040', ' ') for line in f]


def unmount_below(directory):
    directory = os.path.abspath(directory)
    for point in sorted((m for m in mounts() if m == directory or m.startswith(directory + '/')),
                        key=len, reverse=True):
        subprocess.run(['umount', '-l', point], check=False, capture_output=True)


def cgroup_roots():
    root = '/sys/fs/cgroup/pids'
    return [root] if os.path.isdir(root) and os.access(root, os.W_OK) else []


def remove_cgroup(directory):
    for _ in range(50):
        pids = read_text(os.path.join(directory, 'cgroup.procs')).split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            os.rmdir(directory)
            return
        except FileNotFoundError:
            return
        except OSError:
            time.sleep(0.1)


class Endpoint:
    """agent-endpoint on a loopback port of its own, steered through its control API."""

    def __init__(self, case, name, settings=None, tls=None):
        self.case = case
        self.name = name
        self.settings = settings or default_settings()
        self.tls = tls  # (cert, key, ca) for HTTPS
        self.port = 0
        self.process = None
        self.settings_file = os.path.join(case.folder, f'{name}-settings.json')
        self.output_file = os.path.join(case.folder, f'{name}-output.log')
        self.token_file = os.path.join(case.folder, f'{name}-control-token')
        self.token = None

    @property
    def url(self):
        return f'{"https" if self.tls else "http"}://127.0.0.1:{self.port}'

    def start(self, port=None):
        write_file(self.settings_file, json.dumps(self.settings))
        argv = [self.case.suite.endpoint_binary, '--port', str(self.port if port is None else port),
                '--settings', self.settings_file, '--keep', '100', '--token-file', self.token_file]
        if self.tls:
            argv += ['--tls-cert', self.tls[0], '--tls-key', self.tls[1]]
        # The endpoint makes a new token file at each start; one left by a killed endpoint goes.
        if os.path.lexists(self.token_file):
            os.unlink(self.token_file)
        with open(self.output_file, 'ab') as out:
            earlier = out.tell()
            self.process = self.case.suite.start(argv, stdout=out, stderr=subprocess.STDOUT)

        def listening():
            if self.process.poll() is not None:
                raise Failure(f'endpoint {self.name} ended: {read_text(self.output_file)[-2000:]}')
            for line in read_text(self.output_file)[earlier:].splitlines():
                if 'listening on' in line:
                    return int(line.rsplit(':', 1)[1])
            return 0
        self.port = wait_for(f'endpoint {self.name} to listen', listening, interval=0.05)
        # Written before the endpoint listens.
        self.token = read_text(self.token_file).strip()
        return self

    def stop(self):
        if self.process is not None:
            self.case.suite.end(self.process, signal.SIGTERM)
            self.process = None

    def control(self, method, route, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f'{self.url}/_control/{route}', data=data, method=method,
                                         headers={'Content-Type': 'application/json', 'X-Control-Token': self.token})
        context = None
        if self.tls:
            # The test's own channel: it must reach endpoints whose certificate the agent refuses.
            context = ssl.create_default_context(cafile=self.tls[2])
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
        with urllib.request.urlopen(request, timeout=30, context=context) as answer:
            text = answer.read()
        return json.loads(text) if text else None

    def misbehave(self, misbehaviour):
        self.control('POST', 'misbehaviour', misbehaviour)

    def behave(self):
        self.misbehave({})

    def queue_tasks(self, tasks):
        self.control('POST', 'tasks', tasks)

    def replies(self):
        return {r['invocation_id']: r for r in self.control('GET', 'tasks')['replies']}

    def requests(self, route=None, since=0):
        query = f'since={since}'
        if route:
            query += f'&path={path(route)}'
        return self.control('GET', f'requests?{query}')

    def last_seq(self):
        seen = self.requests()
        return max((r['seq'] for r in seen), default=0)

    def answered(self, route, status, since=0):
        """Validly signed requests to `route` after `since` that were answered `status`."""
        return [r for r in self.requests(route, since) if r['status'] == status and (r['valid'] or not r['signed'])]


class Agent:
    """agent-fast in a folder of its own (bin/ with the executable and its files, plugins/ beside
    it), with a sampler of its resident memory and threads."""

    def __init__(self, case, peer, metadata=None, enable_plugin=False, conf=None, env=None, name='agent',
                 launcher=None, umask=None):
        self.case = case
        # What runs the agent: an argv prefix that ends by exec'ing the agent in the same process
        # (setpriv, unshare), and the umask it starts with (None: this process's).
        self.launcher = list(launcher or [])
        self.umask = umask
        self.folder = os.path.join(case.folder, name)
        self.bin = os.path.join(self.folder, 'bin')
        self.plugins = os.path.join(self.folder, 'plugins')
        os.makedirs(self.bin)
        os.makedirs(self.plugins)
        try:
            os.link(case.suite.agent_binary, os.path.join(self.bin, 'agent-fast'))
        except OSError:
            shutil.copy2(case.suite.agent_binary, os.path.join(self.bin, 'agent-fast'))
        self.env = {'PATH': '/usr/local/bin:/usr/bin:/bin', 'LANG': 'C.UTF-8', 'TZ': 'UTC'}
        self.env.update({k: v for k, v in os.environ.items() if k in SANITIZER_VARIABLES})
        self.env.update(env or {})
        self.process = None
        self.output_file = os.path.join(self.folder, 'output.log')
        self.max_rss = 0
        self.max_threads = 0
        self.ended = None  # why the agent is no longer running, once it is not
        self._sampler = None
        self._stop = threading.Event()
        self.write_general(metadata or peer, **(conf or {}))
        self.write_service('conf_vyn.json', peer.url, enable_plugin)
        self.write_service('conf_assistant.json', peer.url, False)
        self.write('logs_config.xml', logger_xml())
        self.write_plugins([])

    def general(self, metadata, **extra):
        # CPU thresholds far above what agent-fast, which does the agent's periodic work sixty
        # times as often, uses; the memory thresholds stay the defaults.
        conf = {'InstanceId': INSTANCE, 'ProjectId': PROJECT, 'AccessKey': CONF_ACCESS, 'SecretKey': CONF_SECRET,
                'RegionId': 'region-faults', 'ClientPort': 0, 'PortNum': 0,
                'cpu_first_pct_threshold': 400, 'cpu_second_pct_threshold': 400,
                'MetadataEndpoint': metadata.url if isinstance(metadata, Endpoint) else metadata}
        if SANITIZER:
            # The fuse would end a sanitized agent for what the sanitizer's shadow memory costs.
            conf.update({'memory_first_threshold': 8 << 30, 'memory_second_threshold': 8 << 30})
        conf.update(extra)
        return json.dumps(conf)

    def write_general(self, metadata, **extra):
        self.write('conf.json', self.general(metadata, **extra))

    def write_service(self, name, endpoint_url, enable_plugin=False):
        self.write(name, json.dumps({'Enable': True, 'Endpoint': endpoint_url, 'EnablePlugin': enable_plugin,
                                     'ExternalService': ''}))

    def write_plugins(self, entries, scripts=None):
        for script_name, text in (scripts or {}).items():
            write_file(os.path.join(self.plugins, script_name), text, 0o755)
        write_file(os.path.join(self.plugins, 'conf.json'), json.dumps({'plugins': entries}))

    def write_plugins_text(self, text):
        write_file(os.path.join(self.plugins, 'conf.json'), text)

    def write(self, name, content):
        write_file(os.path.join(self.bin, name), content)

    def read(self, name):
        return read_text(os.path.join(self.bin, name))

    def remove(self, name):
        os.remove(os.path.join(self.bin, name))

    def start(self, wait=True):
        with open(self.output_file, 'ab') as out:
            self.process = self.case.suite.start(self.launcher + [os.path.join(self.bin, 'agent-fast')], cwd=self.bin,
                                                 stdout=out, stderr=subprocess.STDOUT, env=self.env,
                                                 umask=-1 if self.umask is None else self.umask)
        self._sampler = threading.Thread(target=self._sample, name=f'{self.case.name} sampler', daemon=True)
        self._sampler.start()
        if wait:
            self.wait_started()
        return self

    def wait_started(self):
        wait_for('"Agent starts successfully."',
                 lambda: self.alive() and 'Agent starts successfully.' in read_text(self.output_file))

    def _sample(self):
        pid = self.process.pid
        while not self._stop.is_set():
            status = read_text(f'/proc/{pid}/status')
            fields = dict(line.split(':', 1) for line in status.splitlines() if ':' in line)
            state = fields.get('State', '').strip()[:1]
            if not status or state in ('Z', 'X'):
                code = self.process.poll()
                self.ended = f'the agent ended (exit status {code})'
                return
            rss = int(fields.get('VmRSS', '0 kB').split()[0]) * 1024
            threads = int(fields.get('Threads', '0'))
            self.max_rss = max(self.max_rss, rss)
            self.max_threads = max(self.max_threads, threads)
            self._stop.wait(0.1)

    def alive(self):
        if self.ended:
            raise Failure(f'{self.ended}; output: {read_text(self.output_file)[-2000:]}')
        return True

    def threads(self):
        fields = dict(line.split(':', 1) for line in read_text(f'/proc/{self.process.pid}/status').splitlines()
                      if ':' in line)
        return int(fields.get('Threads', '0'))

    def pid(self):
        return self.process.pid

    def stop(self):
        self._stop.set()
        if self._sampler is not None:
            self._sampler.join()
        if self.process is not None:
            self.case.suite.end(self.process)

    def log(self, name='vyn'):
        logs = os.path.join(self.bin, 'logs')
        rotated = sorted((f for f in os.listdir(logs) if f.startswith(name + '.') and f != name + '.log'),
                         reverse=True) if os.path.isdir(logs) else []
        return ''.join(read_text(os.path.join(logs, f)) for f in rotated + [name + '.log'])

    def count(self, text, name='vyn'):
        return self.log(name).count(text)

    def wait_logged(self, text, name='vyn', times=1, deadline=DEADLINE):
        wait_for(f'{times} x "{text}" in {name}.log',
                 lambda: self.alive() and self.count(text, name) >= times, deadline=deadline)


class Case:
    """One fault case: its folder, its processes and its clean-up."""

    def __init__(self, suite, name):
        self.suite = suite
        self.name = name
        self.folder = os.path.join(suite.work, name)
        os.makedirs(self.folder)
        self.agents = []
        self.endpoints = []
        self._cleanups = []
        self.notes = []

    def endpoint(self, name='peer', settings=None, tls=None, start=True):
        endpoint = Endpoint(self, name, settings, tls)
        self.endpoints.append(endpoint)
        return endpoint.start() if start else endpoint

    def agent(self, peer, **kwargs):
        agent = Agent(self, peer, **kwargs)
        self.agents.append(agent)
        return agent

    def defer(self, cleanup):
        self._cleanups.append(cleanup)

    def note(self, text):
        self.notes.append(text)

    def cleanup(self):
        errors = []
        for cleanup in reversed(self._cleanups):
            try:
                cleanup()
            except Exception as e:  # every clean-up runs, whatever the others do
                errors.append(f'{cleanup}: {e}')
        for agent in self.agents:
            agent.stop()
        for endpoint in self.endpoints:
            endpoint.stop()
        return errors

    def expect_posting(self, agent, peer, since, assistant=True):
        """The agent posts again: a metric post and a heartbeat accepted after `since`, and the
        assistant's heartbeat when it reports to this peer."""
        routes = [('metric-data', 201), ('agent-status', 200)]
        if assistant:
            routes.append(('heartbeat', 200))
        for route, status in routes:
            wait_for(f'an accepted post to {route} after request #{since}',
                     lambda: agent.alive() and peer.answered(route, status, since))


class CaseEntry:
    def __init__(self, name, body, weight, expected_seconds):
        self.name = name
        self.body = body
        self.weight = weight  # shares of the machine it takes while it runs
        self.expected_seconds = expected_seconds


CASES = []


def case(name, weight=1, expected_seconds=45):
    """Registers a fault case: a function of a Case that raises Failure or Skip."""
    def register(body):
        CASES.append(CaseEntry(name, body, weight, expected_seconds))
        return body
    return register


def running_agent(c, **kwargs):
    """A peer (monitoring, assistant and metadata service in one endpoint) and an agent that has
    started and posts to it."""
    peer = c.endpoint(settings=kwargs.pop('settings', None))
    agent = c.agent(peer, **kwargs).start()
    c.expect_posting(agent, peer, 0)
    return peer, agent
