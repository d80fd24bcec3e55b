#!/usr/bin/env python3
"""agent-check from outside, against agent-endpoint on loopback: a demo-like run folder is all ok;
each breakage (a broken conf_vyn.json, an endpoint on an unprivileged loopback port, a missing
plugin, a clock 20 minutes off through libfaketime, a read-only .tmp) shows as FAIL or warn with a
non-zero status; --collect sends no request and its records agree with the next metric post of
agent-fast started from the same folder."""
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

LIBFAKETIME = '/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1'

SETTINGS = {
    'identity': {'uuid': 'demo-instance-0001', 'project_id': 'demo-project', 'app_task': '',
                 'resource_spec_code': 's3.small.1'},
    'credentials': [{'access': 'demo-access-key', 'secret': 'demo-secret-key'}],
    'temporary_credentials': {'access': 'check-temp-access', 'secret': 'check-temp-secret',
                              'securitytoken': 'check-temp-token', 'lifetime_seconds': 3600},
    'agent_status': {'version': '1.2.2', 'download_url': '', 'md5': '',
                     'vyn_config': {'enable': True, 'enable_processes': '[]', 'specified_procs': []}},
    'assist_switch': False,
    'tasks': [],
}


def fail(message):
    print(f'FAILED: {message}', file=sys.stderr)
    sys.exit(1)


def wait_for(what, predicate, timeout=90):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    fail(f'timed out waiting for {what}')


class Endpoint:
    def __init__(self, build_dir, work):
        self.record = os.path.join(work, 'requests.jsonl')
        settings = os.path.join(work, 'settings.json')
        with open(settings, 'w') as out:
            json.dump(SETTINGS, out)
        self.output = open(os.path.join(work, 'endpoint.log'), 'w+')
        self.process = subprocess.Popen([os.path.join(build_dir, 'agent-endpoint'), '--port', '0', '--settings',
                                         settings, '--record', self.record], stdout=self.output,
                                        stderr=subprocess.STDOUT)

        def port():
            self.output.seek(0)
            found = re.search(r'listening on http://127\.0\.0\.1:(\d+)', self.output.read())
            return int(found.group(1)) if found else 0
        self.port = wait_for('agent-endpoint', port)
        self.url = f'http://127.0.0.1:{self.port}'

    def requests(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as lines:
            return [json.loads(line) for line in lines if line.strip()]

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=30)


def make_folder(source_dir, build_dir, work, name, endpoint_url):
    folder = os.path.join(work, name)
    bin_dir = os.path.join(folder, 'bin')
    os.makedirs(bin_dir)
    shutil.copytree(os.path.join(source_dir, 'config', 'plugins'), os.path.join(folder, 'plugins'))
    for f in ('conf.json', 'conf_vyn.json', 'conf_assistant.json', 'logs_config.xml'):
        with open(os.path.join(source_dir, 'config', f)) as src:
            text = src.read().replace('http://127.0.0.1:18080', endpoint_url)
        with open(os.path.join(bin_dir, f), 'w') as dst:
            dst.write(text)
    os.chmod(os.path.join(bin_dir, 'conf.json'), 0o600)
    shutil.copy(os.path.join(build_dir, 'agent-fast'), bin_dir)
    return folder


def run_check(build_dir, folder, *args, env=None):
    answer = subprocess.run([os.path.join(build_dir, 'agent-check'), *args, os.path.join(folder, 'bin')],
                            capture_output=True, text=True, timeout=300, env=env)
    return answer.returncode, answer.stdout + answer.stderr


def expect_line(output, verdict, subject, text):
    pattern = re.compile(rf'^{re.escape(verdict)}\s+{re.escape(subject)}: .*{re.escape(text)}', re.M)
    if not pattern.search(output):
        fail(f'no "{verdict} {subject}: ...{text}" in:\n{output}')


def metric_values(body):
    """Plain metric name (origin name for hashed ones) with prefix -> value."""
    values = {}
    for record in body or []:
        metric = record['metric']
        extra = metric.get('extra_info') or {}
        name = extra.get('origin_metric_name', metric['metric_name'])
        values[(extra.get('metric_prefix', ''), name)] = record['value']
    return values


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--source-dir', required=True)
    parser.add_argument('--build-dir', required=True)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix='agent_check_e2e_')
    endpoint = Endpoint(args.build_dir, work)
    agent = None
    try:
        # A demo-like run folder: everything ok.
        good = make_folder(args.source_dir, args.build_dir, work, 'good', endpoint.url)
        status, out = run_check(args.build_dir, good, '--allow-loopback')
        bad = [line for line in out.splitlines() if line.startswith(('warn', 'FAIL'))]
        if status != 0 or bad:
            fail(f'the sound folder: status {status}:\n{out}')
        expect_line(out, 'ok', 'clock', "of the endpoint's clock")

        # Each breakage is its finding, and the status is non-zero.
        broken = make_folder(args.source_dir, args.build_dir, work, 'broken', endpoint.url)
        with open(os.path.join(broken, 'bin', 'conf_vyn.json'), 'w') as out_file:
            out_file.write('{"Endpoint": "' + endpoint.url + '", "EnablePlugin": true,')
        with open(os.path.join(broken, 'plugins', 'conf.json'), 'w') as out_file:
            out_file.write('{"plugins": [{"path": "../plugins/missing.sh", "crontime": 60}]}')
        os.makedirs(os.path.join(broken, 'bin', '.tmp'), mode=0o555)
        os.chmod(os.path.join(broken, 'bin', '.tmp'), 0o555)
        status, out = run_check(args.build_dir, broken)
        if status == 0:
            fail(f'the broken folder passed:\n{out}')
        expect_line(out, 'FAIL', 'conf_vyn.json', 'fix the JSON')
        expect_line(out, 'FAIL', 'assistant endpoint', 'any local user may listen on')
        expect_line(out, 'FAIL', '.tmp', 'read-only')

        plugins = make_folder(args.source_dir, args.build_dir, work, 'plugins', endpoint.url)
        with open(os.path.join(plugins, 'plugins', 'conf.json'), 'w') as out_file:
            out_file.write('{"plugins": [{"path": "../plugins/missing.sh", "crontime": 60}]}')
        status, out = run_check(args.build_dir, plugins, '--allow-loopback')
        if status == 0:
            fail(f'the missing plugin passed:\n{out}')
        expect_line(out, 'FAIL', 'plugin ../plugins/missing.sh', 'does not exist')

        if os.path.exists(LIBFAKETIME):
            # An address-sanitized build refuses a preload that comes before its runtime.
            asan = os.environ.get('ASAN_OPTIONS', '')
            env = dict(os.environ, LD_PRELOAD=LIBFAKETIME, FAKETIME='-20m', DONT_FAKE_MONOTONIC='1',
                       ASAN_OPTIONS=(asan + ':' if asan else '') + 'verify_asan_link_order=0')
            status, out = run_check(args.build_dir, good, '--allow-loopback', env=env)
            if status == 0:
                fail(f'a clock 20 minutes behind passed:\n{out}')
            expect_line(out, 'FAIL', 'clock', "20 min")
        else:
            print(f'agent_check_test: {LIBFAKETIME} missing, the clock case is skipped')

        # --collect: nothing sent; then agent-fast from the same folder posts values that agree.
        before = len(endpoint.requests())
        answer = subprocess.run([os.path.join(args.build_dir, 'agent-check'), '--collect', '--plugins',
                                 os.path.join(good, 'bin')], capture_output=True, text=True, timeout=600)
        if answer.returncode != 0:
            fail(f'--collect: status {answer.returncode}: {answer.stderr}')
        collected = json.loads(answer.stdout)
        after = len(endpoint.requests())
        if after != before:
            fail(f'--collect sent {after - before} requests: {endpoint.requests()[before:]}')
        if os.path.exists(os.path.join(good, 'bin', '.tmp')) or os.path.exists(os.path.join(good, 'bin', 'logs')):
            fail('--collect wrote into the folder')
        mine = metric_values(collected['/metric-data'])
        for key in (('', 'cpu_usage'), ('', 'mem_usedPercent'), ('', 'net_bitSent'), ('', 'proc_total_count'),
                    ('/', 'disk_free')):
            if key not in mine:
                fail(f'--collect lacks {key}: {sorted(mine)}')
        if not collected['/process-info']['processes']:
            fail(f'--collect has no top-CPU inventory: {collected["/process-info"]}')
        if not any(k.startswith('plugin ') for k in collected):
            fail(f'--plugins ran no plugin: {sorted(collected)}')

        with open(os.path.join(work, 'agent-output.log'), 'w') as log:
            agent = subprocess.Popen(['./agent-fast'], cwd=os.path.join(good, 'bin'), stdout=log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

        def posted():
            for request in endpoint.requests()[after:]:
                if request.get('path', '').endswith('/metric-data') and 'cpu_usage' in request.get('body', ''):
                    return metric_values(json.loads(request['body']))
            return None
        theirs = wait_for('a metric post with cpu_usage', posted, timeout=120)
        spreads = {('', 'mem_usedPercent'): 10, ('', 'cpu_usage'): 60, ('/', 'disk_free'): 2}
        for key, spread in spreads.items():
            if abs(mine[key] - theirs[key]) > spread:
                fail(f'{key}: --collect {mine[key]}, the agent {theirs[key]} (spread {spread})')
        if abs(mine[('', 'proc_total_count')] - theirs[('', 'proc_total_count')]) > \
                max(50, theirs[('', 'proc_total_count')] / 2):
            fail(f'process count: --collect {mine[("", "proc_total_count")]}, the agent '
                 f'{theirs[("", "proc_total_count")]}')
        print('agent_check_test: 1 passed, 0 failed')
    finally:
        if agent is not None:
            agent.send_signal(signal.SIGTSTP)
            try:
                agent.wait(timeout=30)
            except subprocess.TimeoutExpired:
                agent.kill()
        endpoint.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
