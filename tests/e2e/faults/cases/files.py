"""Files that fail: the agent's configuration files missing, empty, broken, and changed while
the agent runs."""

import json

from harness import case, default_settings, running_agent, wait_for

BROKEN = '{"InstanceId": "i-faults-0001", "ProjectId": '

# (file, content or None for missing, what the agent logs while it is so)
WHILE_RUNNING = (
    ('conf.json', None, 'Loading general configuration file error: open '),
    ('conf.json', '', 'Parsing general configuration file error: '),
    ('conf.json', BROKEN, 'Parsing general configuration file error: '),
    ('conf_vyn.json', None, 'Open vyn configuration file error: open '),
    ('conf_vyn.json', '', 'Parsing vyn configuration file error: '),
    ('conf_vyn.json', BROKEN, 'Parsing vyn configuration file error: '),
)


def spoil(agent, name, content):
    if content is None:
        agent.remove(name)
    else:
        agent.write(name, content)


@case('conf_files_broken_while_running', expected_seconds=90)
def conf_broken_while_running(c):
    peer, agent = running_agent(c)
    for name, content, logged in WHILE_RUNNING:
        whole = agent.read(name)
        before = agent.count(logged)
        spoil(agent, name, content)
        wait_for(f'"{logged}" with {name} {"missing" if content is None else repr(content[:20])}',
                 lambda: agent.alive() and agent.count(logged) > before)
        agent.write(name, whole)
        c.expect_posting(agent, peer, peer.last_seq())


@case('conf_files_missing_at_start', expected_seconds=60)
def conf_missing_at_start(c):
    peer = c.endpoint()
    agent = c.agent(peer, enable_plugin=True)
    general = agent.read('conf.json')
    agent.remove('conf.json')
    agent.remove('conf_assistant.json')
    agent.write_plugins_text(BROKEN)
    agent.start(wait=False)
    agent.wait_logged('Init common config file failed and error is:')
    agent.write('conf.json', general)
    agent.wait_started()
    agent.wait_logged('Parsing vyn plugins configuration file error: ')
    # The assistant falls back to the monitoring endpoint of conf_vyn.json.
    agent.wait_logged('Open assistant configuration file error: open ', name='assistant')
    c.expect_posting(agent, peer, 0)


@case('conf_files_changed_while_running', expected_seconds=60)
def conf_changed_while_running(c):
    settings = default_settings()
    settings['credentials'].append({'access': 'faults-second-access', 'secret': 'faults-second-secret'})
    # No temporary credentials: the configured ones sign every request.
    settings['temporary_credentials'] = {}
    peer = c.endpoint(settings=settings)
    agent = c.agent(peer)
    agent.start()
    c.expect_posting(agent, peer, 0)

    moved = c.endpoint('moved', settings=settings)
    agent.write_service('conf_vyn.json', moved.url)
    c.expect_posting(agent, moved, 0, assistant=False)

    general = json.loads(agent.read('conf.json'))
    general.update(AccessKey='faults-second-access', SecretKey='faults-second-secret')
    agent.write('conf.json', json.dumps(general))
    since = moved.last_seq()
    wait_for('metric posts signed with the changed key', lambda: agent.alive() and any(
        r['access_key'] == 'faults-second-access' and r['valid'] and r['status'] == 201
        for r in moved.requests('metric-data', since)))
