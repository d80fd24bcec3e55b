#!/usr/bin/env python3
"""The demo as a new user meets it, checked in headless Chromium.

Starts scripts/demo.sh (agent-fast against agent-endpoint, on a port the system chooses), opens
the dashboard over the DevTools protocol at the address the demo printed (with its control
token), and waits until it shows this host's heartbeats and the plots of cpu_usage,
mem_usedPercent and the network series with points in them. Another user of the machine can
read neither the token file nor queue a task without it. Queues a shell task from the page's
form and waits for its state and output on the same page; cancels a second one with its
button. Records whose metric name, command line, event and task output hold markup
and quotes must appear as text, with nothing of them run. Ends the demo the way Ctrl+C does and
checks that no process is left behind.

Every wait polls for its condition under a generous deadline; nothing sleeps for a set time.
"""

import argparse
import json
import os
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.parse
import urllib.request

DEADLINE = 150  # seconds for any one condition; the agent's start delay alone may take 21 s
INSTANCE = 'demo-instance-0001'
HOSTILE = '<script>window.__injected=1</script>"<img src=x onerror="window.__injected=2">'
HOSTILE_INSTANCE = 'i"<b>' + HOSTILE
HOSTILE_COMMAND_LINE = '/usr/bin/x --name="' + HOSTILE + '"'
# What a shell leaves them at, whatever this test was started with.
DEFAULT_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGPIPE, signal.SIGTSTP, signal.SIGHUP)


class Failure(Exception):
    pass


def wait_for(what, probe, deadline=DEADLINE, done=bool):
    """Calls probe until done(what it gave); gives that, or fails naming `what` and the last
    thing seen."""
    end = time.monotonic() + deadline
    last = None
    while True:
        last = probe()
        if done(last):
            return last
        if time.monotonic() > end:
            raise Failure(f'timed out waiting for {what}; last seen: {last!r}')
        time.sleep(0.25)


def alive(pid, name):
    """True while `pid` is a running (not zombie) process whose command line holds `name`."""
    try:
        with open(f'/proc/{pid}/stat', 'rb') as f:
            state = f.read().rsplit(b')', 1)[1].split()[0]
        with open(f'/proc/{pid}/cmdline', 'rb') as f:
            cmdline = f.read()
    except OSError:
        return False
    return state != b'Z' and name.encode() in cmdline


def session_members(sid):
    """Pids of the running processes in session `sid` (the demo starts each of its two processes
    in a session of its own, so whatever they start, shell tasks included, stays in it)."""
    members = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat', 'rb') as f:
                fields = f.read().rsplit(b')', 1)[1].split()
        except OSError:
            continue
        if fields[0] != b'Z' and int(fields[3]) == sid:
            members.append(int(entry))
    return members


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


class Browser:
    """Headless Chromium driven over the DevTools protocol on a pipe (no port to open)."""

    def __init__(self, profile, log_path):
        binary = '/usr/lib/chromium/chromium'
        if not os.access(binary, os.X_OK):
            binary = shutil.which('chromium') or binary
        # Only 127.0.0.1 may be reached: outside names do not resolve and any other request goes
        # to a proxy address on loopback where nothing listens.
        args = [
            binary, '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
            '--disable-default-apps', '--disable-extensions', '--disable-domain-reliability',
            '--disable-client-side-phishing-detection', '--no-default-browser-check', '--no-pings',
            '--disable-breakpad', '--disable-dev-shm-usage', '--mute-audio', '--metrics-recording-only',
            '--disable-features=Translate,OptimizationHints,MediaRouter,DialMediaRouteProvider,AutofillServerCommunication',
            '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
            '--proxy-server=http://127.0.0.1:9', '--window-size=1280,2000',
            f'--user-data-dir={profile}', '--remote-debugging-pipe', 'about:blank',
        ]
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        log_fd = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        env = dict(os.environ, HOME=profile)
        self.pid = os.posix_spawn(binary, args, env, file_actions=[
            (os.POSIX_SPAWN_OPEN, 0, '/dev/null', os.O_RDONLY, 0),
            (os.POSIX_SPAWN_DUP2, log_fd, 1),
            (os.POSIX_SPAWN_DUP2, log_fd, 2),
            (os.POSIX_SPAWN_DUP2, to_browser_r, 3),
            (os.POSIX_SPAWN_DUP2, from_browser_w, 4),
        ], setpgroup=0, setsigdef=DEFAULT_SIGNALS)
        for fd in (to_browser_r, from_browser_w, log_fd):
            os.close(fd)
        self._buffer = b''
        self._next_id = 0
        self.session = None
        self.problems = []  # uncaught exceptions and console errors of the page

    def _read_message(self, deadline):
        while b'\0' not in self._buffer:
            if time.monotonic() > deadline:
                raise Failure('the browser did not answer in time')
            ready, _, _ = select.select([self._from_browser], [], [], 1.0)
            if ready:
                chunk = os.read(self._from_browser, 1 << 20)
                if not chunk:
                    raise Failure('the browser closed its DevTools pipe')
                self._buffer += chunk
        message, self._buffer = self._buffer.split(b'\0', 1)
        return json.loads(message)

    def _note(self, event):
        method = event.get('method')
        params = event.get('params', {})
        if method == 'Runtime.exceptionThrown':
            self.problems.append('exception: ' + json.dumps(params.get('exceptionDetails', {}))[:500])
        elif method == 'Runtime.consoleAPICalled' and params.get('type') in ('error', 'assert'):
            self.problems.append('console: ' + json.dumps(params.get('args', []))[:500])
        elif method == 'Log.entryAdded':
            entry = params.get('entry', {})
            if entry.get('level') == 'error' and not entry.get('url', '').endswith('/favicon.ico'):
                self.problems.append('log: ' + entry.get('text', '')[:500])

    def call(self, method, params=None, session=True, timeout=60):
        self._next_id += 1
        message = {'id': self._next_id, 'method': method, 'params': params or {}}
        if session and self.session:
            message['sessionId'] = self.session
        data = json.dumps(message).encode() + b'\0'
        while data:
            data = data[os.write(self._to_browser, data):]
        deadline = time.monotonic() + timeout
        while True:
            answer = self._read_message(deadline)
            if answer.get('id') == self._next_id:
                if 'error' in answer:
                    raise Failure(f'{method}: {answer["error"]}')
                return answer.get('result', {})
            self._note(answer)

    def open(self, url):
        target = self.call('Target.createTarget', {'url': 'about:blank'}, session=False)['targetId']
        self.session = self.call('Target.attachToTarget', {'targetId': target, 'flatten': True},
                                 session=False)['sessionId']
        for domain in ('Runtime', 'Log', 'Page'):
            self.call(domain + '.enable')
        self.call('Page.navigate', {'url': url})

    def eval(self, expression):
        result = self.call('Runtime.evaluate', {'expression': expression, 'returnByValue': True,
                                                'awaitPromise': True})
        if 'exceptionDetails' in result:
            raise Failure(f'page script failed: {result["exceptionDetails"]}')
        return result['result'].get('value')

    def close(self):
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        for fd in (self._to_browser, self._from_browser):
            os.close(fd)
        wait_for('the browser and its helpers to end', lambda: not group_alive(self.pid), 30)


class Demo:
    """scripts/demo.sh in a session of its own, as a user starts it."""

    def __init__(self, source_dir, build_dir, work):
        self.run_dir = os.path.join(work, 'run')
        self.output_path = os.path.join(work, 'demo-output.txt')
        env = dict(os.environ, DEMO_SKIP_BUILD='1', DEMO_BUILD_DIR=build_dir, DEMO_PORT='0',
                   DEMO_RUN_DIR=self.run_dir)
        env.pop('DEMO_SECONDS', None)
        env.pop('DEMO_AGENT', None)
        out = os.open(self.output_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        self.pid = os.posix_spawn('/bin/bash', ['bash', os.path.join(source_dir, 'scripts', 'demo.sh')], env,
                                  file_actions=[(os.POSIX_SPAWN_OPEN, 0, '/dev/null', os.O_RDONLY, 0),
                                                (os.POSIX_SPAWN_DUP2, out, 1), (os.POSIX_SPAWN_DUP2, out, 2)],
                                  setsid=True, setsigdef=DEFAULT_SIGNALS)
        os.close(out)
        self.status = None
        self.endpoint_pid = None
        self.agent_pid = None

    def output(self):
        with open(self.output_path, encoding='utf-8', errors='replace') as f:
            return f.read()

    def ended(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
        return self.status is not None

    def started(self):
        """The dashboard URL once the demo has printed it and the pids of its two processes."""
        url = pids = None
        for line in self.output().splitlines():
            if line.startswith('demo: dashboard'):
                url = line.split()[-1]
            if line.startswith('demo: processes'):
                words = line.replace(',', ' ').split()
                pids = (int(words[words.index('agent-endpoint') + 2]), int(words[-1]))
        if self.ended():
            raise Failure('the demo ended before it was up:\n' + self.output())
        if url and pids:
            self.endpoint_pid, self.agent_pid = pids
            return url
        return None

    def kill_everything(self):
        if not self.ended():
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.waitpid(self.pid, 0)
        for pid, name in ((self.agent_pid, 'agent-fast'), (self.endpoint_pid, 'agent-endpoint')):
            if pid and alive(pid, name):
                os.kill(pid, signal.SIGKILL)
            for member in session_members(pid) if pid else []:
                os.kill(member, signal.SIGKILL)


def post_hostile_records(build_dir, run_dir, base, work):
    """Records that carry markup and quotes, posted and signed as the agent would."""
    now = int(time.time() * 1000)
    records = {
        'metric-data': [{'metric': {'namespace': 'AGT.OVK',
                                    'dimensions': [{'name': 'instance_id', 'value': HOSTILE_INSTANCE}],
                                    'metric_name': HOSTILE},
                         'ttl': 172800, 'collect_time': now, 'value': 7, 'unit': '"<u>'}],
        'process-info': {'instance_id': HOSTILE_INSTANCE,
                         'processes': [{'process_hashid': '0123456789abcdef0123456789abcdef',
                                        'info': {'pid': 4242, 'name': HOSTILE, 'status': True,
                                                 'cmdline': HOSTILE_COMMAND_LINE, 'create_time': now}}]},
        'events': [{'event_name': HOSTILE, 'time': now,
                    'detail': {'content': HOSTILE, 'resource_name': 'disk', 'event_state': 'open',
                               'event_level': 'major', 'event_user': 'root'}}],
    }
    for path, body in records.items():
        body_file = os.path.join(work, path + '.json')
        with open(body_file, 'w') as f:
            json.dump(body, f)
        pid = os.posix_spawn(os.path.join(build_dir, 'tests', 'signed-post'),
                             ['signed-post', os.path.join(run_dir, 'bin'), f'{base}V1.0/demo-project/{path}',
                              body_file], os.environ,
                             file_actions=[(os.POSIX_SPAWN_OPEN, 1, '/dev/null', os.O_WRONLY, 0)])
        _, status = os.waitpid(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            raise Failure(f'posting the {path} record failed')


# Expressions evaluated in the page.
SERIES_POINTS = '''(() => {
  const out = {};
  for (const card of document.querySelectorAll('.metric-group .chart-card')) {
    const chart = Chart.getChart(card.querySelector('canvas'));
    const key = card.dataset.group + ':' + card.querySelector('h4').textContent;
    out[key] = chart ? chart.data.datasets.reduce((n, d) => n + d.data.length, 0) : -1;
  }
  return out;
})()'''

AGENT_ROW = '''(() => {
  const row = [...document.querySelectorAll('#agents-body tr')].find((r) => r.dataset.instance === %s);
  if (!row) return null;
  const cells = [...row.cells].map((c) => c.textContent);
  return { status: cells[1], heartbeats: Number(cells[5]), signatures: cells[7] };
})()'''

TASK_ROW = '''(() => {
  const row = [...document.querySelectorAll('#tasks-body tr')].find((r) => r.dataset.invocation === %s);
  if (!row) return null;
  const out = row.querySelector('pre.stdout');
  return { state: row.dataset.state, stdout: out ? out.textContent : null,
           history: [...row.querySelectorAll('ol.history li')].map((li) => li.textContent),
           command: row.cells[1].querySelector('code') ? row.cells[1].querySelector('code').textContent : null };
})()'''


# A POST to the control API with every header right but the token; prints the status line of
# the answer.
STRANGER_POST = r'''port=$1
body='{"command":"id > /tmp/agent-dashboard-proof","work_path":"/tmp","timeout":60}'
lines=("POST /_control/shell-task HTTP/1.1" "Host: 127.0.0.1:$port" "Origin: http://127.0.0.1:$port"
      "Sec-Fetch-Site: same-origin" "Content-Type: application/json" "Content-Length: ${#body}" "Connection: close")
exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 9
printf '%s\r\n' "${lines[@]}" "" >&3
printf '%s' "$body" >&3
head -n 1 <&3
'''


def control(base, token, route):
    """GET of the control API, as a script of the demo's user makes it."""
    request = urllib.request.Request(base + '_control/' + route, headers={'X-Control-Token': token})
    with urllib.request.urlopen(request, timeout=30) as answer:
        return json.loads(answer.read())


def check_strangers(demo, base, token):
    """Another user of this machine (nobody, when this test runs as root) can neither read the
    control token nor queue a task without it."""
    token_file = os.path.join(demo.run_dir, 'control-token')
    mode = stat.S_IMODE(os.stat(token_file).st_mode)
    if mode != 0o600:
        raise Failure(f'the control token file has mode {mode:o}')
    port = urllib.parse.urlsplit(base).port
    as_user = []
    if os.geteuid() == 0 and shutil.which('setpriv'):
        as_user = ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups']
        read = subprocess.run(as_user + ['/bin/cat', token_file], capture_output=True, text=True, timeout=30)
        if read.returncode == 0 or token in read.stdout:
            raise Failure(f'another user read the control token: {read}')
    else:
        print('dashboard browser test: not root, so the stranger is this same user without the token')
    posted = subprocess.run(as_user + ['/bin/bash', '-c', STRANGER_POST, 'bash', str(port)], capture_output=True,
                            text=True, timeout=30)
    if not posted.stdout.startswith('HTTP/1.1 403'):
        raise Failure(f'a POST without the control token was answered {posted.stdout!r} {posted.stderr!r}')
    shown = [t for t in control(base, token, 'dashboard?since=0')['tasks']
             if 'agent-dashboard-proof' in (t.get('command') or '')]
    pending = [t for t in control(base, token, 'tasks')['pending']
               if 'agent-dashboard-proof' in t['cmd_meta']['command']]
    if shown or pending:
        raise Failure(f'a task posted without the control token was queued: {shown} {pending}')


def queue_task(browser, command, timeout):
    browser.eval('''(() => {
      document.getElementById('task-command').value = %s;
      document.getElementById('task-work-path').value = '/tmp';
      document.getElementById('task-timeout').value = '%d';
      document.getElementById('task-cron').value = '';
      delete document.getElementById('task-form-result').dataset.invocation;
      document.getElementById('task-submit').click();
    })()''' % (json.dumps(command), timeout))
    return wait_for('the form to queue the task', lambda: browser.eval(
        "document.getElementById('task-form-result').dataset.invocation || null"), 30)


def screenshot(browser, path):
    import base64
    size = browser.eval('({ w: document.documentElement.scrollWidth, h: document.documentElement.scrollHeight })')
    shot = browser.call('Page.captureScreenshot', {'format': 'png', 'captureBeyondViewport': True,
                                                   'clip': {'x': 0, 'y': 0, 'width': size['w'], 'height': size['h'],
                                                            'scale': 1}})
    with open(path, 'wb') as f:
        f.write(base64.b64decode(shot['data']))


def check(browser, demo, build_dir, work, screenshot_path):
    url = wait_for('the demo to print the dashboard address', demo.started)
    if not url.startswith('http://127.0.0.1:'):
        raise Failure(f'dashboard address {url} is not on loopback')
    parts = urllib.parse.urlsplit(url)
    base = f'{parts.scheme}://{parts.netloc}/'
    with open(os.path.join(demo.run_dir, 'control-token')) as f:
        token = f.read().strip()
    if urllib.parse.parse_qs(parts.query).get('token') != [token]:
        raise Failure(f'the dashboard address {url} does not carry the control token of the token file')
    check_strangers(demo, base, token)
    browser.open(url)
    browser.eval('window.__sameDocument = true')
    wait_for('the page to load the charting library', lambda: browser.eval("typeof Chart === 'function'"), 60)
    # The page keeps the token for this tab and takes it out of the address bar.
    kept = browser.eval("({ address: window.location.href, "
                        "kept: sessionStorage.getItem('agent-endpoint-control-token') })")
    if kept != {'address': base, 'kept': token}:
        raise Failure(f'the page did not take the token out of its address: {kept}')

    agent = wait_for('heartbeats of this host', lambda: (lambda a: a if a and a['heartbeats'] >= 2 else None)(
        browser.eval(AGENT_ROW % json.dumps(INSTANCE))))
    if agent['status'] != 'running' or not agent['signatures'].startswith('verified'):
        raise Failure(f'agent row: {agent}')

    wanted = ['host:cpu_usage', 'host:mem_usedPercent', 'host:net_bitSent', 'host:net_bitRecv',
              'host:net_packetSent', 'host:net_packetRecv']
    wait_for('plots of ' + ', '.join(wanted) + ' with points',
             lambda: (lambda p: p if all(p.get(k, 0) > 0 for k in wanted) else None)(browser.eval(SERIES_POINTS)))

    # A shell task queued from the form: its state and output appear without a reload.
    command = "printf '%s\\n' '" + HOSTILE + "'"
    invocation = queue_task(browser, command, 60)
    task = wait_for('the queued task to succeed on the page', lambda: (lambda t: t if t and t['state'] == 'SUCCEEDED'
                                                                        else None)(browser.eval(TASK_ROW % json.dumps(invocation))))
    if task['stdout'] != HOSTILE + '\n' or task['command'] != command:
        raise Failure(f'task row: {task}')
    if not any('PULLED' in h for h in task['history']) or not any('SUCCEEDED' in h for h in task['history']):
        raise Failure(f'task history: {task["history"]}')

    # A long task ended with its Cancel button.
    long_running = queue_task(browser, 'sleep 600', 900)
    wait_for('the long task to run', lambda: (lambda t: t and t['state'] == 'RUNNING')(
        browser.eval(TASK_ROW % json.dumps(long_running))))
    browser.eval('''(() => [...document.querySelectorAll('#tasks-body tr')]
        .find((r) => r.dataset.invocation === %s).querySelector('button.cancel').click())()''' % json.dumps(long_running))
    wait_for('the long task to be canceled', lambda: (lambda t: t and t['state'] == 'CANCELED')(
        browser.eval(TASK_ROW % json.dumps(long_running))))

    # Markup and quotes from an agent are shown as text and never run.
    post_hostile_records(build_dir, demo.run_dir, base, work)
    # Each text must come back whole from the element it was put in.
    wait_for('the metric name, command line, event and instance as text', lambda: browser.eval('''(() => {
      const texts = (selector) => [...document.querySelectorAll(selector)].map((e) => e.textContent);
      const shown = {
        metric: texts('.metric-group[data-group="plugin"] .chart-card h4').includes(%(hostile)s),
        cmdline: texts('#inventories code.cmdline').includes(%(cmdline)s),
        event: texts('#events-body pre').includes(%(hostile)s),
        instance: [...document.querySelectorAll('#agents-body tr')].some((r) => r.dataset.instance === %(instance)s
                                                                              && r.cells[0].textContent === %(instance)s),
      };
      return shown;
    })()''' % {'hostile': json.dumps(HOSTILE), 'cmdline': json.dumps(HOSTILE_COMMAND_LINE),
                'instance': json.dumps(HOSTILE_INSTANCE)}), done=lambda shown: all(shown.values()))
    ran = browser.eval('''({ injected: window.__injected === undefined ? null : window.__injected,
      scripts: document.scripts.length, images: document.images.length,
      bold: document.querySelectorAll('main b, main u').length,
      sameDocument: window.__sameDocument === true })''')
    if ran != {'injected': None, 'scripts': 2, 'images': 0, 'bold': 0, 'sameDocument': True}:
        raise Failure(f'markup from an agent took effect or the page was reloaded: {ran}')
    if screenshot_path:
        screenshot(browser, screenshot_path)
    if browser.problems:
        raise Failure('the page reported errors:\n' + '\n'.join(browser.problems))


def stop_demo(demo):
    """Ctrl+C in the demo's terminal: SIGINT to its process group."""
    os.killpg(demo.pid, signal.SIGINT)
    wait_for('the demo to stop', demo.ended, 90)
    output = demo.output()
    if demo.status != 0 or 'demo: stopped by Ctrl+C' not in output or 'Requests received:' not in output:
        raise Failure(f'the demo did not stop cleanly (status {demo.status}):\n{output}')
    for pid, name in ((demo.agent_pid, 'agent-fast'), (demo.endpoint_pid, 'agent-endpoint')):
        if alive(pid, name):
            raise Failure(f'{name} (pid {pid}) is still running after the demo stopped')
        if session_members(pid):
            raise Failure(f'processes started by {name} are still running: {session_members(pid)}')
    if group_alive(demo.pid):
        raise Failure('a process of the demo is still running')
    if 'did not end' in output:
        raise Failure('the agent did not end on its stop signal:\n' + output)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--source-dir', required=True)
    parser.add_argument('--build-dir', required=True)
    parser.add_argument('--screenshot', help='also save the whole page as a PNG file here')
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    work = tempfile.mkdtemp(prefix='agent_dashboard_')
    # Another user may pass through to the demo's run folder, so that only the token file's own
    # mode keeps the token from them.
    os.chmod(work, 0o711)
    demo = browser = None
    ok = False
    try:
        demo = Demo(os.path.abspath(args.source_dir), build_dir, work)
        profile = os.path.join(work, 'profile')
        os.mkdir(profile)
        browser = Browser(profile, os.path.join(work, 'chromium.log'))
        check(browser, demo, build_dir, work, args.screenshot)
        browser.close()
        browser = None
        stop_demo(demo)
        ok = True
    except Failure as e:
        print(f'FAILED: {e}', file=sys.stderr)
    except Exception:  # report everything else the same way, after cleaning up
        traceback.print_exc()
    finally:
        if browser:
            browser.close()
        if demo:
            demo.kill_everything()
            if not ok:
                print('--- demo output\n' + demo.output(), file=sys.stderr)
                for name in ('endpoint.log', 'agent-output.log'):
                    path = os.path.join(demo.run_dir, name)
                    if os.path.exists(path):
                        with open(path, errors='replace') as f:
                            print(f'--- {name} (last lines)\n' + ''.join(f.readlines()[-40:]), file=sys.stderr)
        if ok:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f'work folder kept: {work}', file=sys.stderr)
    print('dashboard browser test: ' + ('passed' if ok else 'failed'))
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
