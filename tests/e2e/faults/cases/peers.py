"""Peers that fail: the monitoring and assistant endpoint down, stalling past the agent's 10 s
limit, resetting connections, answering 5xx and 401 storms, garbage, truncated and 100 MiB
answers; the metadata service down or handing out broken documents."""

from harness import CONF_ACCESS, MIB, TEMP_ACCESS, all_routes, case, running_agent, wait_for


def assistant_logged(agent, text):
    agent.wait_logged(text, name='assistant')


@case('peer_down', expected_seconds=50)
def peer_down(c):
    peer, agent = running_agent(c)
    port = peer.port
    peer.stop()
    agent.wait_logged(f'Failed to request for server, error is Post "{peer.url}/V1.0/')
    agent.wait_logged('Failed to send heart beat, so current heartbeat entity is dismissed.')
    agent.wait_logged('request error Post ')  # a metric post
    agent.wait_logged(f'Failed to connect to 127.0.0.1 port {port}')
    assistant_logged(agent, '[Heartbeat]Failed to request, url is: /heartbeat, error is: ')
    assistant_logged(agent, '[pullTasks]Failed to request, url is ')
    peer.start(port=port)
    c.expect_posting(agent, peer, 0)


@case('peer_stalls_past_the_limit', expected_seconds=60)
def peer_stalls(c):
    peer, agent = running_agent(c)
    peer.misbehave(all_routes(delay_ms=13000))
    # Every exchange ends at the agent's own 10 s limit, whatever the peer does.
    agent.wait_logged('Failed to request for server, error is ')
    agent.wait_logged('Operation timed out after')
    assistant_logged(agent, '[pullTasks]Failed to request, url is ')
    wait_for('a timed-out metric post', lambda: agent.alive() and any(
        'request error Post' in line and 'timed out' in line for line in agent.log().splitlines()))
    peer.behave()
    c.expect_posting(agent, peer, peer.last_seq())


@case('peer_resets_connections')
def peer_resets(c):
    peer, agent = running_agent(c)
    peer.misbehave(all_routes(cut_after_bytes=5, reset=True))
    agent.wait_logged('Recv failure: Connection reset by peer')
    assistant_logged(agent, 'Connection reset by peer')
    wait_for('a metric post ended by a reset', lambda: agent.alive() and any(
        'request error Post' in line and 'reset by peer' in line for line in agent.log().splitlines()))
    peer.behave()
    c.expect_posting(agent, peer, peer.last_seq())


@case('peer_5xx_and_401_storms', expected_seconds=55)
def peer_storms(c):
    peer, agent = running_agent(c)
    peer.misbehave(all_routes(status=503, body='{"error":"unavailable"}'))
    agent.wait_logged('Failed to send heartbeat and the response code [503], response content is {"error":"unavailable"}')
    agent.wait_logged('Failed to send metric, url is: ')
    assistant_logged(agent, '[pullTasks]Request server succeeded but status code is 503(should be 200)')
    assistant_logged(agent, '[Heartbeat]Request failed, status code is 503(should be 200 or 204)')

    # Three rejections in a row switch the credential source; two with the temporary ones in
    # force make the next configuration load fetch new ones.
    storm = peer.last_seq()
    switched_before = agent.count('Using ak sk from config.')
    refreshed_before = agent.count('Need to refresh aksk')
    peer.misbehave(all_routes(status=401))
    wait_for('requests signed with each credential source during the 401 storm', lambda: agent.alive() and {
        r['access_key'] for r in peer.requests('metric-data', storm)} >= {CONF_ACCESS, TEMP_ACCESS})
    wait_for('"Using ak sk from config." after the switch',
             lambda: agent.alive() and agent.count('Using ak sk from config.') > switched_before)
    wait_for('"Need to refresh aksk" after two rejections',
             lambda: agent.alive() and agent.count('Need to refresh aksk') > refreshed_before)
    peer.behave()
    c.expect_posting(agent, peer, peer.last_seq())


GARBAGE = '\u0000\u0001\u00ff<html><body>502 Bad Gateway</body></html>\ufffd\u2028'


@case('peer_answers_garbage_or_truncated', expected_seconds=50)
def peer_garbage(c):
    peer, agent = running_agent(c)
    answer_routes = ('agent-status', 'heartbeat', 'task/pull')
    peer.misbehave({route: {'body': GARBAGE} for route in answer_routes})
    agent.wait_logged('Failed to unmarshal response [')
    assistant_logged(agent, '[Heartbeat]Failed to unmarshal response [')
    assistant_logged(agent, '[pullTasks]Failed to unmarshal response [')

    before = agent.count('Failed to unmarshal response [')
    peer.misbehave({route: {'broken_body': True} for route in answer_routes})
    wait_for('a truncated heartbeat answer refused',
             lambda: agent.alive() and agent.count('Failed to unmarshal response [') > before)

    # Cut by the connection: the answer announced more than came.
    peer.misbehave(all_routes(cut_after_bytes=20))
    agent.wait_logged('transfer closed with')
    assistant_logged(agent, 'transfer closed with')
    peer.behave()
    c.expect_posting(agent, peer, peer.last_seq())


@case('peer_answers_100_mib', weight=2, expected_seconds=60)
def peer_huge(c):
    peer, agent = running_agent(c)
    # Announced: refused before a byte of the body is taken.
    peer.misbehave(all_routes(body_bytes=100 * MIB))
    agent.wait_logged('response body exceeds 1048576 bytes')
    assistant_logged(agent, 'response body exceeds')
    # Not announced: refused once the limit is reached, never held whole.
    before = agent.count('response body exceeds')
    peer.misbehave(all_routes(body_bytes=100 * MIB, chunked=True))
    wait_for('chunked answers refused at the limit',
             lambda: agent.alive() and agent.count('response body exceeds') >= before + 5)
    peer.behave()
    c.expect_posting(agent, peer, peer.last_seq())


@case('metadata_service_down', expected_seconds=55)
def metadata_down(c):
    peer = c.endpoint('peer')
    metadata = c.endpoint('metadata')
    port = metadata.port
    metadata.stop()
    agent = c.agent(peer, metadata=metadata).start()
    agent.wait_logged('Can not load openstack meta data, err is ')
    agent.wait_logged(f'Call {metadata.url}/openstack/latest/securitykey error: ')
    agent.wait_logged('AKSK data is invalid')
    agent.wait_logged('Failed to get aksk data from openstack, aksk data is invalid')
    # Without temporary credentials the configured ones take over, and the agent posts.
    c.expect_posting(agent, peer, 0)
    metadata.start(port=port)
    wait_for('the identity fetched once the service is back',
             lambda: agent.alive() and metadata.answered('meta_data.json', 200))
    c.expect_posting(agent, peer, peer.last_seq())


@case('metadata_documents_broken', expected_seconds=60)
def metadata_broken(c):
    peer = c.endpoint('peer')
    metadata = c.endpoint('metadata')
    # Every key named, none usable: passes the quick look, fails the parse.
    metadata.misbehave({'meta_data.json': {'body': '{"uuid":7}'},
                        'securitykey': {'body': '{"credential":{"access":1,"secret":"s","securitytoken":"t",'
                                                '"expires_at":"soon"}}'}})
    agent = c.agent(peer, metadata=metadata).start()
    agent.wait_logged('Can not load openstack meta data, err is ')
    agent.wait_logged('Failed to parse AKSK:')
    # Without temporary credentials the configured ones take over, and the agent posts.
    c.expect_posting(agent, peer, 0)

    # Cut short, then far too long; the configured credentials rejected, so the temporary ones
    # are fetched again from a service that answers 100 MiB.
    metadata.misbehave({'meta_data.json': {'broken_body': True}})
    agent.wait_logged('Can not load openstack meta data, err is unexpected end of JSON input')
    metadata.misbehave({'meta_data.json': {'body_bytes': 100 * MIB, 'chunked': True},
                        'securitykey': {'body_bytes': 100 * MIB, 'chunked': True}})
    agent.wait_logged('/openstack/latest/meta_data.json": response body exceeds 1048576 bytes')
    storm = peer.last_seq()
    peer.misbehave(all_routes(status=401))
    agent.wait_logged('/openstack/latest/securitykey": response body exceeds 1048576 bytes')
    wait_for('401 answers during the storm', lambda: agent.alive() and peer.answered('metric-data', 401, storm))
    mended = metadata.last_seq()
    metadata.behave()
    peer.behave()
    wait_for('the identity fetched once the documents are whole',
             lambda: agent.alive() and metadata.answered('meta_data.json', 200, mended))
    c.expect_posting(agent, peer, peer.last_seq())
