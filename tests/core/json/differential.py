#!/usr/bin/env python3
"""Our JSON reader and writer beside Go's encoding/json, the library the endpoints, the metadata
service and many plugins were written against.

Both read the same documents, a table of hand-written ones and a few thousand generated from a
fixed seed, each in one mode: "value" (the document read whole into a generic value, as
json.Unmarshal into interface{} does), "first" (the first value of a configuration file, as a
json.Decoder reads it) or a record mode (the document read into one of the agent's records, or
into a probe record with every kind of field, and written again). For each, both sides print
whether the document was accepted, refused for its syntax (with the error text) or read with a
value of the wrong type, and the value as written again. Any difference fails the test unless
it is listed in ACCEPTED below with its reason.

    differential.py --reader build/tests/json_differential_reader --go-source tests/core/json/go \
        --work build/tests/core/json/differential [--count 4000] [--seed 23]

The Go program is built here, with its build cache and module path inside --work, the local
toolchain only and no module proxy, so it needs neither network nor a prepared home folder.
"""

import argparse
import json
import os
import random
import subprocess
import sys

BOM = b'\xef\xbb\xbf'
MAX_DEPTH = 10000


def deep(levels, inner=b'1'):
    return b'[' * levels + inner + b']' * levels


def deep_objects(levels):
    return b'{"a":' * levels + b'1' + b'}' * levels


# (name, mode, document). The first group is what a new user meets (invalid UTF-8 from plugins
# and endpoints, lone surrogates, keys in document order), the rest the corners of the grammar,
# numbers and keys.
HAND = [
    ('event plugin prints Latin-1', 'events',
     b'[{"event_name":"disk caf\xe9","time":1700000000000,"detail":{"resource_name":"r\xe9s",'
     b'"event_state":"normal","event_level":"major","event_user":"u"}}]'),
    ('default plugin prints Latin-1', 'input',
     b'{"collect_time":1700000000000,"data":[{"metric_name":"m","metric_value":1,'
     b'"custom_proc_name":"/srv/caf\xe9"}]}'),
    ('pull answer with a Latin-1 command', 'pull',
     b'{"tasks":[{"task_id":"t1","invocation_id":"i1","command":"RUN_SHELL","cmd_meta":'
     b'{"command":"echo caf\xe9","work_path":"/tmp"},"timeout":60},{"task_id":"t2","invocation_id":"i2",'
     b'"command":"RUN_SHELL","cmd_meta":{"command":"echo ok"},"timeout":60}]}'),
    ('invalid bytes, one U+FFFD each', 'value', b'["\xff\xe2\x82x\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80"]'),
    ('invalid bytes in a key', 'value', b'{"k\xe9y":1,"k\xffy":2}'),
    ('lone high surrogate', 'value', b'"\\ud800"'),
    ('reversed surrogates', 'value', b'"\\udc00\\ud800"'),
    ('surrogate then escape', 'value', b'"\\ud800\\u0041\\ud83d\\ude00"'),
    ('escaped NUL and U+2028', 'value', b'"a\\u0000b\\u2028c<>&"'),
    ('null then a folded key', 'probe', b'{"name":null,"NAME":"y"}'),
    ('overflow then a folded key', 'probe', b'{"value":2147483648,"Value":1}'),
    ('exact then folded key', 'probe', b'{"name":"exact","NAME":"folded"}'),
    ('long s folds to s', 'probe', '{"\u017fk":"long s","kind":"k"}'.encode()),
    ('Kelvin sign folds to k', 'probe', '{"\u212aind":"kelvin","SK":"x"}'.encode()),
    ('escaped long s', 'probe', b'{"\\u017fK":"escaped"}'),
    ('dotted I does not fold', 'probe', '{"\u0130tems":[{"name":"x"}],"flag":true}'.encode()),
    ('non-letter names match exactly', 'probe', b'{"A-B":"x","a_b":"y"}'),
    ('negative zero into a float', 'probe', b'{"f":-0,"f32":-0.0,"count":-0}'),
    ('negative zero written with a fraction into an integer', 'probe', b'{"count":-0.0}'),
    ('negative zero into an unsigned integer', 'probe', b'{"size":-0}'),
    ('float32 written as Go writes it', 'probe', b'{"f32":77425967104,"f":123456789012345678901}'),
    ('float32 range', 'probe', b'{"f32":3.4028235e38,"f":1e-400}'),
    ('float32 overflow', 'probe', b'{"f32":3.5e38}'),
    ('float64 overflow', 'probe', b'{"f":1e400,"name":"after"}'),
    ('integral forms into integers', 'probe', b'{"count":1.0,"value":1e2,"small":256,"name":"n"}'),
    ('integer limits', 'probe', b'{"count":-9223372036854775808,"size":18446744073709551615}'),
    ('beyond integer limits', 'probe', b'{"count":9223372036854775808,"size":18446744073709551616}'),
    ('wrong types, read on', 'probe',
     b'{"name":1,"flag":"true","list":{},"map":[],"inner":"x","items":[{"n":"1"},{"name":"b"}],"kind":"k"}'),
    ('null empties lists, maps and pointers', 'probe',
     b'{"list":["a"],"list":null,"map":{"a":"1"},"map":null,"inner":{"n":1},"inner":null}'),
    ('null leaves strings and records', 'probe', b'{"name":"a","name":null,"kind":"b","KIND":null}'),
    ('repeated map merges', 'probe', b'{"map":{"a":"1","b":"2"},"map":{"b":"3","c":"4"}}'),
    ('repeated pointer reads into the same value', 'probe', b'{"inner":{"name":"x"},"inner":{"n":2}}'),
    ('repeated list reads into its elements', 'probe',
     b'{"items":[{"name":"a","n":1},{"name":"b"}],"items":[{"n":2}]}'),
    ('spare capacity of a repeated list', 'probe', b'{"list":["a","b"],"list":["c"],"list":[null,null]}'),
    ('raw values replaced whole', 'probe', b'{"raw":{"a":1,"b":[1,2]},"raw":{"c":null},"RAW":[1.5,"x"]}'),
    ('raw number out of range', 'probe', b'{"raw":[1,1e400,2],"name":"after"}'),
    ('numbers into interface', 'value', b'[0,-0,1.0,1e2,12345678901234567890,-9223372036854775809,1e-7,1e21,1.5e300,5e-324]'),
    ('number out of range into interface', 'value', b'[1,1e400]'),
    ('duplicate keys into interface', 'value', b'{"b":1,"a":2,"b":3}'),
    ('nesting at the limit', 'value', deep(MAX_DEPTH)),
    ('nesting past the limit', 'value', deep(MAX_DEPTH + 1)),
    ('objects past the limit', 'value', deep_objects(MAX_DEPTH + 1)),
    ('nesting past the limit in a record', 'probe', b'{"raw":' + deep(MAX_DEPTH) + b'}'),
    ('nesting at the limit in a record', 'probe', b'{"raw":' + deep(MAX_DEPTH - 1) + b',"name":"x"}'),
    ('brackets of item 4', 'metrics', b'[' * 130000 + b']' * 130000),
    ('records of three bytes each', 'metrics', b'[' + b'{},' * 70000 + b'{}]'),
    ('events of three bytes each, within the budget', 'events', b'[' + b'{},' * 1000 + b'{}]'),
    ('first value only', 'first', b'{"a":1} {"b":2} trailing [ garbage'),
    ('first value, a number then letters', 'first', b'123abc'),
    ('first value, cut', 'first', b'{"a":[1,2'),
    ('first value, empty', 'first', b''),
    ('first value, blank', 'first', b' \n\t '),
    ('first value past the limit', 'first', deep(MAX_DEPTH + 1)),
    ('configuration file with a byte-order mark', 'general', BOM + b'{"InstanceId":"i-1","ClientPort":8000}'),
    ('byte-order mark before a value', 'first', BOM + b'[1]'),
    ('byte-order mark before an answer', 'hb', BOM + b'{"version":"1.2.2"}'),
    ('configuration keys in lower case', 'general', b'{"instanceid":"i","projectid":"p","clientport":1}'),
    ('configuration with a port as text', 'general', b'{"ClientPort":"8000","InstanceId":"i"}'),
    ('configuration null', 'general', b'null'),
    ('heartbeat answer', 'hb', b'{"version":"1.2.3","download_url":"http://127.0.0.1/p","md5":"x","vyn_config":"{}"}'),
    ('heartbeat answer, version as number', 'hb', b'{"version":122}'),
    ('trip record', 'trip',
     b'{"time":"2026-12-14 17:15:00.1234 +0800 CST","pid":7,"cpu_percent":37.5,"memory":524288000,"trip_type":1}'),
    ('metric records', 'metrics',
     b'[{"metric":{"namespace":"n","dimensions":[{"name":"instance_id","value":"i"}],"metric_name":"m",'
     b'"extra_info":{"origin_metric_name":"o"}},"ttl":172800,"collect_time":1,"value":-0,"unit":"%"},[],{}]'),
    ('empty text', 'value', b''),
    ('blank text', 'value', b' \r\n\t'),
    ('trailing garbage', 'value', b'{} x'),
    ('two values', 'value', b'1 2'),
    ('leading zero', 'value', b'01'),
    ('plus sign', 'value', b'+1'),
    ('bare fraction', 'value', b'.5'),
    ('cut fraction', 'value', b'1.'),
    ('cut exponent', 'value', b'1e+'),
    ('NaN', 'value', b'NaN'),
    ('single quotes', 'value', b"{'a':1}"),
    ('trailing comma in object', 'value', b'{"a":1,}'),
    ('trailing comma in array', 'value', b'[1,]'),
    ('missing colon', 'value', b'{"a" 1}'),
    ('raw control character', 'value', b'"a\x01b"'),
    ('raw tab in string', 'value', b'"a\tb"'),
    ('raw DEL in string', 'value', b'"a\x7fb"'),
    ('bad escape', 'value', b'"\\x41"'),
    ('bad unicode escape', 'value', b'"\\u12G4"'),
    ('cut literal', 'value', b'tru'),
    ('wrong literal', 'value', b'nul1'),
    ('byte 0x80 outside a string', 'value', b'\x80'),
    ('no-break space outside a string', 'value', b'\xa0'),
    ('soft hyphen outside a string', 'value', b'[\xad]'),
    ('Latin-1 letter outside a string', 'value', b'\xff'),
    ('backslash outside a string', 'value', b'\\'),
    ('quote outside a string', 'value', b'{"a":1"'),
    ('apostrophe after a value', 'value', b"1'"),
    ('form feed is not white space', 'value', b'\x0c1'),
    ('white space everywhere', 'value', b' \t\r\n{ "a" : [ 1 , 2 ] , "b" : { } }\n'),
]


# ---- generated documents ------------------------------------------------------------------

STR = 'str'
ANY = 'any'
INNER = {'name': STR, 'n': 'i64'}
PROBE = {'name': STR, 'kind': STR, 'sk': STR, 'a-b': STR, 'value': 'i32', 'count': 'i64', 'size': 'u64',
         'small': 'u8', 'f': 'f64', 'f32': 'f32', 'flag': 'bool', 'list': ('list', STR), 'map': ('map', STR),
         'inner': INNER, 'items': ('list', INNER), 'raw': ANY}
GENERAL = {'InstanceId': STR, 'ProjectId': STR, 'AppTask': STR, 'AccessKey': STR, 'SecretKey': STR,
           'ClientPort': 'i64', 'PortNum': 'i64', 'AKSKToken': STR, 'RegionId': STR, 'ExternalService': STR,
           'ZubFlag': 'bool', 'DetailMonitorEnable': 'bool', 'cpu_first_pct_threshold': 'f64',
           'memory_first_threshold': 'u64', 'cpu_second_pct_threshold': 'f64', 'memory_second_threshold': 'u64',
           'MetadataEndpoint': STR, 'CaBundleFile': STR}
HB = {'version': STR, 'download_url': STR, 'vyn_config': STR, 'md5': STR}
CMD_META = {'work_path': STR, 'command': STR, 'task_id': STR, 'invocation_id': STR}
TASK = {'task_id': STR, 'invocation_id': STR, 'name': STR, 'description': STR, 'command': STR,
        'cmd_meta': CMD_META, 'cron': STR, 'timeout': 'i64', 'type': STR}
DETAIL = {'content': STR, 'group_id': STR, 'resource_id': STR, 'resource_name': STR, 'event_state': STR,
          'event_level': STR, 'event_user': STR, 'event_type': STR}
EVENT = {'event_name': STR, 'event_source': STR, 'time': 'i64', 'detail': DETAIL}
METRIC = {'metric_name': STR, 'metric_value': 'f64', 'metric_prefix': STR, 'custom_proc_name': STR}
INPUT = {'collect_time': 'i64', 'data': ('list', METRIC)}
EXTRA = {'origin_metric_name': STR, 'metric_prefix': STR, 'metric_type': STR, 'custom_proc_name': STR}
METRIC_TYPE = {'namespace': STR, 'dimensions': ('list', {'name': STR, 'value': STR}), 'metric_name': STR,
               'extra_info': EXTRA}
VYN_METRIC = {'metric': METRIC_TYPE, 'ttl': 'i64', 'collect_time': 'i64', 'value': 'f64', 'unit': STR}
TRIP = {'time': STR, 'pid': 'i64', 'cpu_percent': 'f64', 'memory': 'u64', 'trip_type': 'u64'}
RECORDS = {'probe': PROBE, 'general': GENERAL, 'hb': HB, 'pull': {'tasks': ('list', TASK)},
           'events': ('list', EVENT), 'input': INPUT, 'metrics': ('list', VYN_METRIC), 'trip': TRIP}

NUMBERS = [b'0', b'-0', b'1', b'-1', b'7', b'255', b'256', b'-128', b'2147483647', b'2147483648', b'-2147483649',
           b'9223372036854775807', b'9223372036854775808', b'-9223372036854775808', b'-9223372036854775809',
           b'18446744073709551615', b'18446744073709551616', b'1.0', b'-0.0', b'0.5', b'1e2', b'1E+2', b'1e-2',
           b'-0e0', b'1e-7', b'1e21', b'1e20', b'1.5e300', b'1e308', b'1.8e308', b'1e400', b'-1e400', b'1e-400',
           b'5e-324', b'2.4e-324', b'77425967104', b'3.4028235e38', b'3.5e38', b'1e-46', b'1.4e-45',
           b'123456789012345678901', b'0.1', b'0.30000000000000004', b'100000000000000000000000',
           b'1e-6', b'9.999999e-7', b'123456789.125']
PIECES = [b'a', b'disk', b' ', b'caf\xc3\xa9', b'\xe4\xb8\xad', b'\xf0\x9f\x98\x80', b'<', b'>', b'&', b'\xe2\x80\xa8',
          b'\xef\xbf\xbd', b'\x7f', b'\\n', b'\\t', b'\\"', b'\\\\', b'\\/', b'\\b', b'\\f', b'\\u00e9', b'\\u0000',
          b'\\u001f', b'\\u2028', b'\\ud83d\\ude00', b'\\ud800', b'\\udc00', b'\\uDBFF\\uDFFF', b'\\ud800\\u0041',
          b'\xe9', b'\xff', b'\xc0\xaf', b'\xed\xa0\x80', b'\xe4\xb8', b'\xf4\x90\x80\x80', b'\x80', b'\xc3']


class Generator:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def chance(self, p):
        return self.r.random() < p

    def space(self):
        return self.r.choice([b'', b'', b'', b' ', b'\n', b'\t', b' \r\n '])

    def string(self):
        body = b''.join(self.r.choice(PIECES) for _ in range(self.r.randrange(0, 5)))
        if self.chance(0.02):
            body += self.r.choice([b'\x01', b'\n', b'\t', b'\\x', b'\\u12', b'\\'])  # refused
        return b'"' + body + b'"'

    def number(self):
        if self.chance(0.6):
            return self.r.choice(NUMBERS)
        digits = str(self.r.randrange(0, 10 ** self.r.randrange(1, 22))).encode()
        text = (b'-' if self.chance(0.3) else b'') + digits
        if self.chance(0.4):
            text += b'.' + str(self.r.randrange(0, 10 ** self.r.randrange(1, 18))).encode()
        if self.chance(0.3):
            text += self.r.choice([b'e', b'E', b'e+', b'e-']) + str(self.r.randrange(0, 400)).encode()
        return text

    def key(self, names=()):
        if names and self.chance(0.85):
            name = self.r.choice(sorted(names))
            if self.chance(0.3):
                name = ''.join(c.upper() if self.chance(0.5) else c.lower() for c in name)
            if self.chance(0.08):
                name = name.replace('s', '\u017f', 1).replace('k', '\u212a', 1)
            return b'"' + name.encode() + b'"'
        return self.string()

    def value(self, depth=0):
        pick = self.r.random()
        if depth < 5 and pick < 0.2:
            items = [self.value(depth + 1) for _ in range(self.r.randrange(0, 4))]
            return self.container(b'[', b']', items)
        if depth < 5 and pick < 0.4:
            members = [self.key() + self.space() + b':' + self.space() + self.value(depth + 1)
                       for _ in range(self.r.randrange(0, 4))]
            return self.container(b'{', b'}', members)
        if pick < 0.65:
            return self.string()
        if pick < 0.9:
            return self.number()
        return self.r.choice([b'true', b'false', b'null'])

    def container(self, open_, close, parts):
        sep = self.space() + b',' + self.space()
        return open_ + self.space() + sep.join(parts) + self.space() + close

    def typed(self, schema, depth=0):
        """A value for a field of `schema`, mostly of the right type."""
        if self.chance(0.08):
            return b'null'
        if self.chance(0.1):
            return self.value(depth + 1)
        if isinstance(schema, dict):
            names = set(schema)
            members = []
            for _ in range(self.r.randrange(0, len(schema) + 2)):
                key = self.key(names)
                name = key[1:-1].decode('utf-8', 'replace')
                inner = next((v for k, v in schema.items() if k.lower() == name.lower()), None)
                member = self.typed(inner, depth + 1) if inner is not None else self.value(depth + 1)
                members.append(key + self.space() + b':' + self.space() + member)
            return self.container(b'{', b'}', members)
        if isinstance(schema, tuple):
            kind, element = schema
            if kind == 'list':
                return self.container(b'[', b']', [self.typed(element, depth + 1) for _ in range(self.r.randrange(0, 4))])
            members = [self.string() + b':' + self.typed(element, depth + 1) for _ in range(self.r.randrange(0, 4))]
            return self.container(b'{', b'}', members)
        if schema == STR:
            return self.string()
        if schema == 'bool':
            return self.r.choice([b'true', b'false'])
        if schema == ANY:
            return self.value(depth + 1)
        return self.number()

    def mutate(self, doc):
        """Breaks a document in one of the ways text breaks."""
        how = self.r.randrange(7)
        at = self.r.randrange(len(doc) + 1)
        if how == 0:
            return doc[:at]
        if how == 1:
            return doc[:at] + bytes([self.r.randrange(256)]) + doc[at:]
        if how == 2 and doc:
            at = min(at, len(doc) - 1)
            return doc[:at] + bytes([self.r.randrange(256)]) + doc[at + 1:]
        if how == 3:
            return doc + self.r.choice([b' x', b'}', b']', b',', b' 1', b'\x00', b' \n'])
        if how == 4:
            return BOM + doc
        if how == 5:
            return doc[:at] + doc[at + 1:]
        levels = self.r.choice([MAX_DEPTH - 2, MAX_DEPTH - 1, MAX_DEPTH, MAX_DEPTH + 1])
        return b'[' * levels + doc + b']' * levels

    def cases(self, count):
        modes = ['value'] * 4 + ['first'] + list(RECORDS)
        out = []
        for i in range(count):
            mode = self.r.choice(modes)
            if mode in ('value', 'first'):
                doc = self.space() + self.value() + self.space()
            else:
                doc = self.space() + self.typed(RECORDS[mode]) + self.space()
            if self.chance(0.15):
                doc = self.mutate(doc)
            out.append((f'generated #{i}', mode, doc))
        return out


# ---- accepted differences ----------------------------------------------------------------

def go_fold(key):
    return key.lower().replace('\u017f', 's').replace('\u212a', 'k')


def repeats_a_list(doc):
    """Whether some object of the document gives a key (as Go folds it) a list twice or more."""
    found = False

    def pairs(members):
        nonlocal found
        lists = {}
        for key, value in members:
            if isinstance(value, list):
                lists[go_fold(key)] = lists.get(go_fold(key), 0) + 1
        found = found or any(n > 1 for n in lists.values())
        return dict(members)
    try:
        json.loads(doc.decode('utf-8', 'replace'), strict=False, object_pairs_hook=pairs)
    except (ValueError, RecursionError):
        return False
    return found


def without_bom_twin(case):
    name, mode, doc = case
    return (f'{name} (without the byte-order mark)', mode, doc[len(BOM):])


# Each: (name, reason, test(case, go_line, our_line, go_lines_by_name)).
ACCEPTED = [
    ('records far larger than their text',
     'A list of 70,000 empty objects read into metric records: Go makes a 280-byte record of every '
     'three bytes, we refuse a document whose lists of typed values would take more than 16 times '
     'its size (plus 1 MiB), so that no document costs the agent more memory than that.',
     lambda case, go, ours, by_name: case[0] == 'records of three bytes each' and go.startswith('ok ')
     and ours.startswith('type ')),
    ('byte-order mark before a configuration file',
     'Our documented leniency: configuration files saved by Windows editors start with a UTF-8 '
     'byte-order mark. Go refuses it; we read the file as Go reads it without the mark.',
     lambda case, go, ours, by_name: case[1] in ('first', 'general') and case[2].startswith(BOM)
     and go == "syntax invalid character '\u00ef' looking for beginning of value"
     and ours == by_name.get(without_bom_twin(case)[0])),
    ('spare capacity of a repeated list',
     'When a key gives a list again, Go reads into the slice it made for the earlier list, and a '
     'longer later list shows the elements that a shorter one had cut off, where the new elements '
     'are null or of the wrong type (Go leaves them as they were). Our vectors keep no elements '
     'past their end: there we have zero values. Only a record read from a document that gives '
     'one list key three times or more can show it.',
     lambda case, go, ours, by_name: case[1] not in ('value', 'first') and go.split(' ', 1)[0] != 'syntax'
     and go.split(' ', 1)[0] == ours.split(' ', 1)[0] and repeats_a_list(case[2])),
]


# ---- running ------------------------------------------------------------------------------

def build_go(go_source, work):
    binary = os.path.join(work, 'jsonreader')
    env = dict(os.environ)
    env.update({'GOCACHE': os.path.join(work, 'go-cache'), 'GOPATH': os.path.join(work, 'go-path'),
                'GOTOOLCHAIN': 'local', 'GOPROXY': 'off', 'GOFLAGS': '', 'GOENV': 'off',
                'GO111MODULE': 'on', 'CGO_ENABLED': '0'})
    subprocess.run(['go', 'build', '-o', binary, '.'], cwd=go_source, env=env, check=True)
    return binary


def run(program, cases_file):
    done = subprocess.run([program, cases_file], capture_output=True, check=True)
    return done.stdout.decode('utf-8', 'replace').split('\n')[:-1]


def shown(doc, limit=160):
    text = repr(doc[:limit])
    return text + (f' ... ({len(doc)} bytes)' if len(doc) > limit else '')


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--reader', required=True, help='our side: json_differential_reader')
    parser.add_argument('--go-source', required=True)
    parser.add_argument('--work', required=True)
    parser.add_argument('--count', type=int, default=4000, help='generated documents')
    parser.add_argument('--seed', type=int, default=23)
    args = parser.parse_args()
    args.work = os.path.abspath(args.work)
    args.reader = os.path.abspath(args.reader)
    os.makedirs(args.work, exist_ok=True)

    go = build_go(args.go_source, args.work)
    cases = HAND + Generator(args.seed).cases(args.count)
    cases += [without_bom_twin(c) for c in cases if c[1] in ('first', 'general') and c[2].startswith(BOM)]
    cases_file = os.path.join(args.work, 'cases')
    with open(cases_file, 'wb') as f:
        for _, mode, doc in cases:
            f.write(f'{mode} {len(doc)}\n'.encode() + doc + b'\n')

    go_lines = run(go, cases_file)
    our_lines = run(args.reader, cases_file)
    if len(go_lines) != len(cases) or len(our_lines) != len(cases):
        print(f'expected {len(cases)} results, Go gave {len(go_lines)}, ours {len(our_lines)}')
        return 1
    by_name = {case[0]: go_lines[i] for i, case in enumerate(cases)}

    failures = []
    accepted = {name: 0 for name, _, _ in ACCEPTED}
    outcomes = {}
    for case, go_line, our_line in zip(cases, go_lines, our_lines):
        outcome = go_line.split(' ', 1)[0]
        outcomes[(case[1], outcome)] = outcomes.get((case[1], outcome), 0) + 1
        if go_line == our_line:
            continue
        rule = next((name for name, _, test in ACCEPTED if test(case, go_line, our_line, by_name)), None)
        if rule:
            accepted[rule] += 1
            continue
        failures.append((case, go_line, our_line))

    print(f'{len(cases)} documents ({len(HAND)} hand-written, {args.count} generated with seed {args.seed})')
    for mode in sorted({m for m, _ in outcomes}):
        counts = ', '.join(f'{o} {n}' for (m, o), n in sorted(outcomes.items()) if m == mode)
        print(f'  {mode:8} {counts}')
    for name, reason, _ in ACCEPTED:
        print(f'accepted difference "{name}": {accepted[name]} documents. {reason}')
    for case, go_line, our_line in failures[:25]:
        print(f'\nDIFFERENT: {case[0]} [{case[1]}] {shown(case[2])}\n  Go:   {go_line[:400]}\n  ours: {our_line[:400]}')
    # Every kind of outcome must occur, or the comparison would prove little.
    missing = [f'{m} {o}' for m in ('value', 'probe') for o in ('ok', 'type' if m == 'probe' else 'ok', 'syntax')
               if outcomes.get((m, o), 0) == 0]
    if missing:
        print(f'no document gave: {", ".join(missing)}')
        return 1
    if failures:
        print(f'\n{len(failures)} documents read differently from Go')
        return 1
    print('every document read as Go reads it, apart from the accepted differences above')
    return 0


if __name__ == '__main__':
    sys.exit(main())
