"""Documents as hostile or careless peers and plugins write them: text in a legacy encoding (no
valid UTF-8) inside strings, and nesting ten times deeper than any reader accepts, in the
metadata document, the heartbeat and pull answers and the output of plugins."""

import json
import os

from harness import INSTANCE, PROJECT, case, check, default_settings, logger_xml, shell_task, wait_for

LEVELS = 100000
# Item 4 of the issue this case stems from: 260 KB of brackets, 130,000 levels.
BRACKETS = '[' * 130000 + ']' * 130000


def nested(levels=LEVELS):
    return '[' * levels + ']' * levels


def posted(peer, route, since=0):
    """The bodies the agent posted to `route` and the endpoint accepted, decoded."""
    bodies = []
    for r in peer.requests(route, since):
        if r['status'] < 300 and r['body'] not in ('', 'null'):
            bodies.append(json.loads(r['body']))
    return bodies


@case('documents_in_latin1', expected_seconds=45)
def documents_in_latin1(c):
    # Plugins print with printf, byte \351 being the Latin-1 e-acute.
    event = ('printf \'[{"event_name":"disk caf\\351","time":1700000000000,"detail":{"content":"/srv/caf\\351",'
             '"resource_name":"r","event_state":"normal","event_level":"major","event_user":"u"}}]\'\n')
    metric = ('printf \'{"collect_time":1700000000000,"data":[{"metric_name":"latin1_metric","metric_value":1.5,'
              '"metric_prefix":"caf\\351","custom_proc_name":"/srv/caf\\351"}]}\'\n')
    peer = c.endpoint()
    agent = c.agent(peer, enable_plugin=True)
    scripts = {'event.sh': '#!/bin/sh\n' + event, 'metric.sh': '#!/bin/sh\n' + metric}
    agent.write_plugins([{'path': os.path.join(agent.plugins, 'event.sh'), 'crontime': 60, 'type': 'Event'},
                         {'path': os.path.join(agent.plugins, 'metric.sh'), 'crontime': 60, 'type': ''}],
                        scripts)
    agent.start()
    c.expect_posting(agent, peer, 0)

    # Every run is posted, with U+FFFD where the byte was.
    def latin1_events():
        return [e for body in posted(peer, 'events') for e in body if e['event_name'] == 'disk caf\ufffd']
    wait_for('three event posts with U+FFFD', lambda: agent.alive() and len(latin1_events()) >= 3)
    check(all(e['detail']['content'] == '/srv/caf\ufffd' for e in latin1_events()), f'events: {latin1_events()[:2]}')

    def latin1_metrics():
        return [r for body in posted(peer, 'metric-data') for r in body
                if (r['metric'].get('extra_info') or {}).get('origin_metric_name') == 'latin1_metric']
    wait_for('three metric posts of the default plugin', lambda: agent.alive() and len(latin1_metrics()) >= 3)
    extra = latin1_metrics()[0]['metric']['extra_info']
    check(extra.get('metric_prefix') == 'caf\ufffd' and extra.get('custom_proc_name') == '/srv/caf\ufffd',
          f'metric record: {latin1_metrics()[0]}')
    runs = agent.count('Event plugin(PID:')
    check(agent.count('unmarshal result error') == 0, 'a plugin output was refused: ' + agent.log()[-2000:])
    check(runs >= 3, f'{runs} event plugin runs')

    # A pull answer in Latin-1: both of its tasks run, the one with the byte too.
    answer = {'tasks': [shell_task(1, 'echo caf\u00e9'), shell_task(2, 'echo plain')]}
    peer.misbehave({'task/pull': {'body': json.dumps(answer, ensure_ascii=False), 'body_latin1': True, 'times': 1}})

    def finished(invocation):
        reply = peer.replies().get(invocation)
        return reply if reply and reply['status'] == 'SUCCEEDED' else None
    latin1 = wait_for('the Latin-1 task to succeed', lambda: agent.alive() and finished('inv-1'))
    wait_for('the other task of the answer to succeed', lambda: agent.alive() and finished('inv-2'))
    check(json.loads(latin1['output'])['std_out'] == 'caf\ufffd\n', f'Latin-1 task: {latin1}')
    check(agent.count('[pullTasks]Failed to unmarshal', name='assistant') == 0, 'the pull answer was refused')
    c.expect_posting(agent, peer, peer.last_seq())


@case('documents_nested_past_the_limit', weight=2, expected_seconds=60)
def documents_nested_past_the_limit(c):
    deep_meta = (f'{{"uuid":"{INSTANCE}","project_id":"{PROJECT}","meta":{{"__app_task":"",'
                 f'"metering.resourcespeccode":{nested()}}}}}')
    settings = default_settings()
    # Refused at every try, so the identity stays that of conf.json (the same here).
    settings['misbehaviour'] = {'meta_data.json': {'body': deep_meta}}
    peer = c.endpoint(settings=settings)
    agent = c.agent(peer, enable_plugin=True)
    # The raw output of custom monitor plugins is logged at debug level: 260 KB a line.
    agent.write('logs_config.xml', logger_xml('info'))
    # Two custom monitor plugins and an event plugin print 260 KB of brackets at every run: the
    # agent's resident memory stays below the harness's limit throughout.
    script = f"#!/bin/sh\nprintf '%s' '{BRACKETS}'\n"
    kinds = {'brackets1.sh': 'Custom Monitor', 'brackets2.sh': 'Custom Monitor', 'brackets3.sh': 'Event'}
    agent.write_plugins([{'path': os.path.join(agent.plugins, name), 'crontime': 60, 'type': kind}
                         for name, kind in kinds.items()], {name: script for name in kinds})
    agent.start()
    c.expect_posting(agent, peer, 0)
    agent.wait_logged("Can not load openstack meta data, err is invalid character '[' exceeded max depth")
    agent.wait_logged("Custom monitor plugin unmarshal error: invalid character '[' exceeded max depth, PID:", times=4)
    agent.wait_logged("Event plugin unmarshal result error: invalid character '[' exceeded max depth", times=2)

    # The answers of both endpoints, each refused with its usual message.
    peer.misbehave({'meta_data.json': {'body': deep_meta},
                    'agent-status': {'body': nested(), 'times': 2},
                    'task/pull': {'body': nested(), 'times': 2}})
    agent.wait_logged('Failed to unmarshal response [[[[[[')
    agent.wait_logged('[pullTasks]Failed to unmarshal response [[[[[[', name='assistant')
    check("error is invalid character '[' exceeded max depth." in agent.log('assistant'),
          'the pull answer was refused for another reason')
    c.expect_posting(agent, peer, peer.last_seq())
