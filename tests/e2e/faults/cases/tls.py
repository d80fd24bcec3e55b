"""The transport's TLS path end to end: the endpoint in HTTPS mode with a certificate from a test
CA that conf.json "CaBundleFile" tells the agent to trust; a certificate for another host name
and an expired one are each refused, with the failure logged once per exchange; a bundle is the
only trust, so a CA that only the system's folder of roots holds is refused."""

import datetime
import ipaddress
import os
import shutil
import subprocess

from harness import Skip, case, check

try:
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
except ImportError:  # checked when a case runs
    x509 = None

HOUR = datetime.timedelta(hours=1)


def name(common):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common)])


def write_pem(path, data):
    with open(path, 'wb') as f:
        f.write(data)
    return path


def issue(folder, label, ca, ca_key, alt_names, not_before, not_after):
    """A server certificate signed by the test CA, and its key, as PEM files."""
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(name(f'faults {label}')).issuer_name(ca.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(not_before).not_valid_after(not_after)
            .add_extension(x509.SubjectAlternativeName(alt_names), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(ca_key, hashes.SHA256()))
    cert_path = write_pem(os.path.join(folder, f'{label}.crt'), cert.public_bytes(serialization.Encoding.PEM))
    key_path = write_pem(os.path.join(folder, f'{label}.key'), key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    return cert_path, key_path


def test_pki(folder, ca_name='faults test CA'):
    """A test CA and three server certificates from it: for 127.0.0.1, for another host name,
    and for 127.0.0.1 but expired."""
    if x509 is None:
        raise Skip('the Python cryptography package is not installed')
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (x509.CertificateBuilder().subject_name(name(ca_name)).issuer_name(name(ca_name))
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - HOUR).not_valid_after(now + 24 * HOUR)
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False, data_encipherment=False,
                                       key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    ca_path = write_pem(os.path.join(folder, 'ca.crt'), ca.public_bytes(serialization.Encoding.PEM))
    loopback = [x509.IPAddress(ipaddress.ip_address('127.0.0.1'))]
    return {
        'ca': ca_path,
        'good': issue(folder, 'good', ca, ca_key, loopback, now - HOUR, now + 24 * HOUR),
        'wrong_host': issue(folder, 'wrong-host', ca, ca_key, [x509.DNSName('other-host.invalid')],
                            now - HOUR, now + 24 * HOUR),
        'expired': issue(folder, 'expired', ca, ca_key, loopback, now - 48 * HOUR, now - 24 * HOUR),
    }


def https_agent(c, pki, certificate):
    cert, key = pki[certificate]
    peer = c.endpoint(certificate, tls=(cert, key, pki['ca']))
    agent = c.agent(peer, conf={'CaBundleFile': pki['ca']}, name=f'agent-{certificate}')
    agent.start()
    return peer, agent


# (certificate, what curl says of it)
REFUSED = (
    ('wrong_host', "no alternative certificate subject name matches target host name '127.0.0.1'"),
    ('expired', 'certificate has expired'),
)


@case('tls_test_ca', expected_seconds=40)
def tls_test_ca(c):
    pki = test_pki(c.folder)
    peer, agent = https_agent(c, pki, 'good')
    c.expect_posting(agent, peer, 0)
    check('certificate' not in agent.log().lower(), 'a certificate complaint with a trusted certificate')

    for certificate, complaint in REFUSED:
        peer, agent = https_agent(c, pki, certificate)
        agent.wait_logged(f'request error Post "{peer.url}/V1.0/')
        agent.wait_logged(complaint)
        agent.wait_logged(complaint, name='assistant')
        # Nothing got through: the endpoint saw no request it could read.
        check(not peer.requests('metric-data') and not peer.requests('heartbeat'),
              f'{certificate}: requests reached the endpoint')
        # One error per failed exchange: every line with the complaint is an error naming the
        # exchange's URL; no other layer repeats it at another level.
        for log_name in ('vyn', 'assistant'):
            for line in agent.log(log_name).splitlines():
                if complaint in line:
                    check('[error]' in line and line.count(complaint) == 1 and peer.url in line,
                          f'{certificate}: complaint not logged as one error of one exchange: {line[:300]}')
        agent.stop()
        peer.stop()


def hashed_roots(folder, ca_path):
    """A folder of trusted roots laid out as the system's /etc/ssl/certs: the CA under the hash of
    its name, and the bundle file beside it."""
    os.makedirs(folder)
    done = subprocess.run(['openssl', 'x509', '-hash', '-noout', '-in', ca_path], capture_output=True, text=True)
    if done.returncode != 0:
        raise Skip(f'openssl cannot hash the test CA: {done.stderr.strip()}')
    shutil.copy(ca_path, os.path.join(folder, done.stdout.strip() + '.0'))
    shutil.copy(ca_path, os.path.join(folder, 'ca-certificates.crt'))
    return folder


@case('tls_bundle_is_the_only_trust', expected_seconds=40)
def tls_bundle_is_the_only_trust(c):
    """conf.json's CaBundleFile replaces the system's roots: the agent runs with its own view of
    /etc/ssl/certs (a mount namespace) that holds the CA of the endpoint's certificate. Without a
    bundle it trusts that CA; with a bundle of another CA it refuses the endpoint."""
    if os.geteuid() != 0 or not shutil.which('unshare') or not shutil.which('openssl'):
        raise Skip('needs root, unshare and openssl to give the agent a system folder of roots of its own')
    os.makedirs(os.path.join(c.folder, 'system'))
    os.makedirs(os.path.join(c.folder, 'bundle'))
    system = test_pki(os.path.join(c.folder, 'system'), 'faults system CA')
    bundle = test_pki(os.path.join(c.folder, 'bundle'), 'faults bundle CA')
    certs = hashed_roots(os.path.join(c.folder, 'system-certs'), system['ca'])
    cert, key = system['good']
    peer = c.endpoint(tls=(cert, key, system['ca']))
    launcher = ['unshare', '--mount', '--propagation', 'private', '--', 'sh', '-c',
                'mount --bind "$1" /etc/ssl/certs && exec "$2"', 'sh', certs]

    trusting = c.agent(peer, launcher=launcher, name='agent-system-roots')
    trusting.start()
    c.expect_posting(trusting, peer, 0)
    trusting.stop()

    since = peer.last_seq()
    refusing = c.agent(peer, launcher=launcher, conf={'CaBundleFile': bundle['ca']}, name='agent-bundle')
    refusing.start()
    complaint = 'unable to get local issuer certificate'
    refusing.wait_logged(complaint)
    refusing.wait_logged(complaint, name='assistant')
    check(not peer.requests('metric-data', since) and not peer.requests('heartbeat', since),
          'requests reached an endpoint whose CA is only in the system folder')
