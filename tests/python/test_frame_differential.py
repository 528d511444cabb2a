"""events.apply_frame against events.apply(t, json.loads(frame)["d"]): for
every event type, a generated stream, random payloads and malformed frames,
the two agree on the outcome, the cache, the fault (path and text) and the
entries skipped.  Each side runs in a freshly cleared cache."""

import copy
import functools
import io
import json

import pytest
from hypothesis import given, settings, strategies as st

import tarnwick
from gateway_stream import generate
from tarnwick_extras import PayloadError, cache, events, payloads
from test_events import member, message, role, user
from twhelpers import frame_of, snapshot

U, ME, NEW = 20, 21, 70                               # users
G, M, CH, R, E = "10", "30", "40", "50", "60"        # a guild, a message, its channel, a role, an emoji


def world():
    """A guild with a role, an emoji and two members, and a message."""
    events.apply("READY", {"user": user(ME, email="me@example.com")})
    events.apply("GUILD_CREATE", {"id": G, "name": "g", "roles": [role(R)], "emojis": [{"id": E}],
                                  "members": [member(U, nick="ann"), member(ME)]})
    events.apply("MESSAGE_CREATE", message(M, U, guild_id=G, channel_id=CH))


VALID = {
    "GUILD_CREATE": {"id": "11", "name": "g2", "roles": [role(51), role(52, color=7)],
                     "emojis": [{"id": "61", "user": user(U)}], "members": [member(U, nick="n"), member(NEW)]},
    "GUILD_UPDATE": {"id": G, "name": "renamed", "roles": [role(52)], "emojis": [{"id": E, "user": user(NEW)}],
                     "stickers": [{"id": "8", "user": user(U, bot=True)}, {"id": "9"}], "features": ["NEWS", ""]},
    "GUILD_DELETE": {"id": G, "unavailable": False}, "GUILD_MEMBER_ADD": dict(member(NEW, deaf=True), guild_id=G),
    "GUILD_MEMBER_UPDATE": {"guild_id": G, "user": user(U, global_name="Ann"), "nick": None, "roles": [R]},
    "GUILD_MEMBER_REMOVE": {"guild_id": G, "user": user(U)},
    "GUILD_MEMBERS_CHUNK": {"guild_id": G, "members": [member(NEW), member(NEW + 1, flags=2)],
                            "not_found": [str(U), ME, "x", None, -1]},
    "GUILD_ROLE_CREATE": {"guild_id": G, "role": role(53, permissions="8")},
    "GUILD_ROLE_UPDATE": {"guild_id": G, "role": role(R, name="renamed", position=-3)},
    "GUILD_ROLE_DELETE": {"guild_id": G, "role_id": R},
    "GUILD_EMOJIS_UPDATE": {"guild_id": G, "emojis": [{"id": "62", "name": "e", "roles": [R]}, {"id": E}]},
    "GUILD_BAN_ADD": {"guild_id": G, "user": user(U)}, "GUILD_BAN_REMOVE": {"guild_id": G, "user": user(NEW)},
    "READY": {"v": 10, "user": user(ME, bot=True), "guilds": [{"id": "7", "unavailable": True}]},
    "USER_UPDATE": user(U, global_name="G", banner=None, accent_color=255),
    "PRESENCE_UPDATE": {"user": {"id": str(U), "global_name": "P", "avatar": 5}, "guild_id": G},
    "INTERACTION_CREATE": {"id": "1", "guild_id": G, "member": dict(member(NEW), permissions=str(2**64 - 1))},
    "VOICE_STATE_UPDATE": {"guild_id": G, "member": member(U, mute=True)},
    "TYPING_START": {"guild_id": G, "channel_id": CH, "member": member(U, nick="t")},
    "MESSAGE_REACTION_ADD": {"guild_id": G, "member": member(NEW)},
    "THREAD_MEMBERS_UPDATE": {"guild_id": G, "added_members": [{"member": member(NEW)}, {"id": "1"}]},
    "CHANNEL_DELETE": {"id": CH}, "THREAD_DELETE": {"id": CH},
    "MESSAGE_CREATE": message(NEW, U, guild_id=G, member={"nick": "m", "roles": []},
                              mentions=[dict(user(NEW + 1), member={"roles": [R]})],
                              message_reference={"message_id": M}, referenced_message=None,
                              interaction_metadata={"user": user(NEW + 2), "triggering_interaction_metadata": {
                                  "target_user": user(U, global_name="T")}},
                              interaction={"user": user(NEW + 2, avatar="b"), "member": {"nick": "i"}}),
    "MESSAGE_UPDATE": {"id": M, "content": "edited", "edited_timestamp": "2024-05-03", "tts": True,
                       "message_snapshots": [{"message": {"mentions": [user(U, avatar="f")]}}, {}],
                       "resolved": {"users": {str(NEW): user(NEW)}, "members": {str(NEW): {"nick": "r"}}}},
    "MESSAGE_DELETE": {"id": M}, "MESSAGE_DELETE_BULK": {"ids": [M, "999"]},
    "GUILD_AUDIT_LOG_ENTRY_CREATE": {"guild_id": G, "id": "2", "action_type": 25, "target_id": str(U),
                                     "changes": [{"key": "$remove", "new_value": [{"id": R, "name": "r"}]},
                                                 {"key": "$add", "new_value": [{"id": "52"}]}]},
    "INVITE_CREATE": {"guild_id": G, "code": "x", "inviter": user(NEW), "target_user": user(U, avatar="a")},
    "GUILD_SCHEDULED_EVENT_CREATE": {"guild_id": G, "id": "3", "creator": user(NEW)},
    "GUILD_SCHEDULED_EVENT_UPDATE": {"guild_id": G, "id": "3", "creator": user(U, bot=True)},
    "GUILD_SCHEDULED_EVENT_DELETE": {"guild_id": G, "id": "3", "creator_id": str(U)},
    "GUILD_STICKERS_UPDATE": {"guild_id": G, "stickers": [{"id": "8", "user": user(NEW)}, 5]},
    "GUILD_SOUNDBOARD_SOUNDS_UPDATE": {"guild_id": G, "soundboard_sounds": [{"user": user(U, avatar="s")}]},
    "SOUNDBOARD_SOUNDS": {"guild_id": G, "soundboard_sounds": [{"user": {"id": "x"}}, {"user": user(NEW)}]},
    "GUILD_SOUNDBOARD_SOUND_CREATE": {"guild_id": G, "sound_id": "4", "user": user(NEW)},
    "GUILD_SOUNDBOARD_SOUND_UPDATE": {"guild_id": G, "sound_id": "4", "user": user(U, global_name="S")},
    "INTEGRATION_CREATE": {"guild_id": G, "id": "5", "user": user(NEW, bot=True)},
    "INTEGRATION_UPDATE": {"guild_id": "999", "id": "5", "user": user(U)},
}
assert set(VALID) == set(events.EVENT_TYPES)


def state():
    """Everything the cache holds, each record by its fields."""
    guilds = {}
    for g in cache.guild_ids():
        guilds[g] = (snapshot(tarnwick.get_guild(g)), {r.id: snapshot(r) for r in cache.roles(g)},
                     {e.id: snapshot(e) for e in cache.emojis(g)},
                     {m.user_id: snapshot(m) for m in cache.members(g)})
    return ({u: snapshot(tarnwick.get_user(u)) for u in cache.user_ids()}, guilds,
            {m: snapshot(tarnwick.get_message(m)) for m in cache.message_ids()})


def result_of(call):
    """(what the call returned or its PayloadError, the skipped entries' faults)."""
    skipped = []
    try:
        got = call(skipped.append)
    except PayloadError as e:
        got = ("PayloadError", e.path, str(e))
    return got, [(e.path, str(e)) for e in skipped]


def loaded(frame):
    return json.loads(frame.tobytes() if isinstance(frame, memoryview) else frame)


def by_loads(frame):
    """What apply_frame must do, in the terms of json.loads and events.apply."""
    def call(skip):
        try:
            doc = loaded(frame)
        except ValueError as e:
            return ("not JSON", json_offset(frame, e))
        if type(doc) is not dict:
            return ("not a frame",)
        op, t, seq = doc.get("op"), doc.get("t"), doc.get("s")
        if not (u64(op) and (t is None or type(t) is str) and (seq is None or u64(seq))):
            return ("not a frame",)
        if op != 0:
            return ("op", op, t, seq)
        if t not in events.EVENT_TYPES:
            return ("not a frame",) if t is None else events.Outcome.UNSUPPORTED
        return events.apply(t, doc["d"], on_skip=skip) if "d" in doc else ("not a frame",)
    return call


def u64(n):
    return type(n) is int and 0 <= n < 2**64


def by_frame(frame):
    def call(skip):
        f = events.apply_frame(frame, on_skip=skip)
        if f.op != 0:
            return ("op", f.op, f.type, f.seq)
        assert (f.type, f.seq) == (loaded(frame)["t"], loaded(frame).get("s"))
        d = loaded(frame).get("d")
        handled = type(d) is dict and f.type in events.EVENT_TYPES
        assert (f.id, f.guild_id) == ((subject_id(f.type, d), guild_id(f.type, d)) if handled else (None, None))
        return f.outcome
    return call


# Where a frame's id is read when d holds no id of its own.
SUBJECTS = {**dict.fromkeys(["GUILD_MEMBER_ADD", "GUILD_MEMBER_UPDATE", "GUILD_MEMBER_REMOVE", "GUILD_BAN_ADD",
                             "GUILD_BAN_REMOVE", "PRESENCE_UPDATE"], ("user", "id")),
            **dict.fromkeys(["VOICE_STATE_UPDATE", "TYPING_START", "MESSAGE_REACTION_ADD"], ("user_id",)),
            "GUILD_ROLE_CREATE": ("role", "id"), "GUILD_ROLE_UPDATE": ("role", "id"),
            "GUILD_ROLE_DELETE": ("role_id",)}


def subject_id(t, d):
    v = d
    for key in SUBJECTS.get(t, ()) if id_rule(d.get("id")) is None else ("id",):
        v = v.get(key) if type(v) is dict else None
    return id_rule(v)


def guild_id(t, d):
    return id_rule(d.get("id") if t in ("GUILD_CREATE", "GUILD_UPDATE", "GUILD_DELETE") else d.get("guild_id"))


def id_rule(v):
    if type(v) is str and v.isascii() and v.isdigit() and len(v) <= 20:
        v = int(v)
    return v if u64(v) else None


def json_offset(frame, e):
    """The byte offset of json.loads's complaint."""
    if isinstance(e, UnicodeDecodeError):
        return e.start
    if isinstance(frame, str):
        return len(frame[:e.pos].encode("utf-8", "surrogatepass"))
    data = bytes(frame)
    bom = 3 if data.startswith(b"\xef\xbb\xbf") else 0   # bytes are read past a UTF-8 BOM
    return bom + len(data[bom:].decode("utf-8", "surrogatepass")[:e.pos].encode("utf-8", "surrogatepass"))


def agree(expected, got):
    want, have = expected[0], got[0]
    if isinstance(want, tuple) and want[0] in ("not JSON", "not a frame"):
        assert have[0] == "PayloadError" and got[1] == [], got
        if want[0] == "not JSON":
            assert have[1] == "" and f"at byte {want[1]}" in have[2], have
    else:
        assert got == expected


def fresh(setup=world):
    cache.clear()
    cache.set_message_limit(None)
    setup()


def compare(frame, setup=world):
    fresh(setup)
    expected = result_of(by_loads(frame)), state()
    fresh(setup)
    got = result_of(by_frame(frame)), state()
    agree(expected[0], got[0])
    assert got[1] == expected[1]
    return expected[0]


WRONG = [None, True, 1.5, -1, 2**64, 2**70, "x", "12a", "", [], {}, [1], "\ud800", "\u00e9\U0001F600", 0]


def paths(value, at=()):
    """The path of every value inside a payload, outermost first."""
    items = value.items() if isinstance(value, dict) else enumerate(value) if isinstance(value, list) else ()
    for k, v in items:
        yield at + (k,)
        yield from paths(v, at + (k,))


def changed(payload, path, value):
    out = copy.deepcopy(payload)
    holder = out
    for k in path[:-1]:
        holder = holder[k]
    if value is KeyError:
        del holder[path[-1]]
    else:
        holder[path[-1]] = value
    return out


@pytest.mark.parametrize("t", events.EVENT_TYPES)
def test_each_event_and_its_malformed_variants_agree(t):
    assert isinstance(compare(frame_of(t, VALID[t]).encode())[0], events.Outcome)
    compare(frame_of(t, VALID[t]), setup=lambda: None)
    faults = 0
    for i, path in enumerate(paths(VALID[t])):
        for value in [KeyError] * isinstance(path[-1], str) + [WRONG[(i + j) % len(WRONG)] for j in range(3)]:
            got, _ = compare(frame_of(t, changed(VALID[t], path, value)))
            faults += isinstance(got, tuple)
    assert faults > 0


def stream_frames(scale, seed):
    """The generated stream's lines (its malformed lines among them)."""
    out = io.BytesIO()
    generate(out, scale, seed)
    return out.getvalue().splitlines()


@pytest.mark.parametrize("seed", [3, 11])
def test_a_generated_stream_replays_alike(seed):
    frames = list(stream_frames(0.05, seed))
    runs = []
    for way in (by_loads, by_frame):
        fresh(lambda: None)
        # The counts after each frame (the byte counts vary run to run), the whole cache at the end.
        runs.append(([(result_of(way(f)), {k: n for k, n in cache.stats().items() if "bytes" not in k})
                      for f in frames], state()))
    (want, want_state), (got, got_state) = runs
    for f, (e, e_stats), (g, g_stats) in zip(frames, want, got):
        agree(e, g)
        assert g_stats == e_stats, f
    assert got_state == want_state and len(got_state[0]) > 100
    assert sum(isinstance(e[0], tuple) and e[0][0] in ("not JSON", "not a frame") for e, _ in want) >= 4


ids = st.one_of(
    st.integers(0, 2**64 - 1).map(str), st.integers(-5, 2**64 + 5),
    st.sampled_from(["", "0", "007", "12a", " 1", "+1", "1_0", "\u0661\u0662", "18446744073709551616",
                     "18446744073709551615", "99999999999999999999", "\ud800"]),
    st.booleans(), st.none(), st.floats(allow_nan=False, allow_infinity=False), st.just([]))
scalars = st.one_of(
    st.none(), st.booleans(), st.integers(-2**65, 2**65), st.integers(-2**31 - 2, 2**32 + 2),
    st.floats(allow_nan=False, allow_infinity=False), st.text(max_size=6),
    st.sampled_from(["\ud800", "\udc80x", "\u00e9", "\U0001F600", "a\x00b"]),
    st.lists(st.one_of(st.text(max_size=3), st.integers(0, 2**64 + 1), ids), max_size=3), st.just({}))


@settings(max_examples=120, deadline=None)
@given(data=st.data())
def test_random_payloads_agree(data):
    t = data.draw(st.sampled_from(events.EVENT_TYPES))
    d = VALID[t]
    for _ in range(data.draw(st.integers(1, 3))):
        path = data.draw(st.sampled_from(list(paths(d)) + [("extra",)]))
        is_id = isinstance(path[-1], str) and (path[-1] in ("id", "ids", "roles") or path[-1].endswith("_id"))
        old = functools.reduce(lambda v, k: v.get(k) if isinstance(v, dict) else v[k], path, d)
        same_kind = {str: st.text(max_size=8), bool: st.booleans(), int: st.integers(0, 2**33)}.get(
            type(old), st.nothing())
        d = changed(d, path, data.draw(st.one_of(ids if is_id else scalars, same_kind)))
    text = frame_of(t, d, ensure_ascii=data.draw(st.booleans()))
    try:
        raw = text.encode()
    except UnicodeEncodeError:
        raw = None
    as_type = data.draw(st.sampled_from([str, bytes, bytearray, memoryview]))
    compare(text if raw is None or as_type is str else as_type(raw))


DEEP = '{"op":0,"t":"USER_UPDATE","s":1,"d":{"id":"5","username":"u",%s"x":%s}}'
USER = json.dumps(user(U, username="dup"))
RETRY = '{"op":0,"t":"GUILD_DELETE","s":1,"d":{"id":%d}}' % 2**64
MALFORMED = [
    b'{"op":0,"t":"USER_UPDATE","s":1,"d":' + USER.encode() + b"x}", b'{"op":0,"t":"USER_UPDATE"', b"",
    b'{"op":0,"t":"USER_UPDATE","s":1,"d":{"id":"5","username":"\xff\xfe"}}', b"[1, 2] 3", b"\xef\xbb\xbf{]",
    b'\xef\xbb\xbf{"op":0,"t":"USER_UPDATE","s":1,"d":{"username":"\xc3\xa9","id":"5",}}',
    '{"op":0,"t":"USER_UPDATE","s":1,"d":{"id":"5","username":"\u00e9\U0001F600"}} ]',
    '\ufeff{"op":0,"t":"USER_UPDATE","s":1,"d":' + USER + "}",
    b'\xef\xbb\xbf{"op":0,"t":"USER_UPDATE","s":1,"d":' + USER.encode() + b"}",
    '{"op":0,"t":"USER_UPDATE","t":"READY","s":1,"d":{"user":' + USER + ',"user":{"id":"1","username":"x"}}}',
    '{"op":0,"t":"USER_UPDATE","s":1,"d":{"id":"7","username":"a","username":"b","id":"8"}}',
    '{"op":0,"t":"PRESENCE_UPDATE","s":1,"d":{"user":{"id":"%d","id":"%d"}}}' % (U, U),
    '{"op":0,"t":"USER_UPDATE","s":1,"d":[]}', '{"op":0,"t":"USER_UPDATE","s":1,"d":"x"}',
    '{"op":0,"t":"USER_UPDATE","s":1,"d":null}', RETRY, memoryview(RETRY.encode()), bytearray(RETRY.encode()),
    ('{"op":0,"t":"USER_UPDATE","s":1,"d":%s}' % USER).encode("utf-16"), memoryview(b'{"op":0,"t":"USER_'),
    '{"op":0,"t":"GUILD_MEMBER_UPDATE","s":1,"d":{"guild_id":"%s","user":{"id":%d},"flags":%d}}' % (G, U, 2**70),
    '{"op":0,"t":"USER_UPDATE","s":%d,"d":%s}' % (2**64, USER), '{"op":0,"t":"USER_UPDATE","s":-1,"d":%s}' % USER,
    '{"op":0,"t":"USER_UPDATE","s":1,"d":{"id":"5","username":"\\ud800"}}',
    '{"op":0,"t":"USER_UPDATE","s":1,"d":{"id":"5","username":"\ud800"}}',
    '{"op":0,"t":"\\ud800","s":1,"d":{}}', '{"op":0,"t":"USER_UPDATE\\u0000","s":1,"d":{}}',
    '{"op":0,"t":"USER_UPDATE","s":1,"d":{"id":"5","username":"u","flags":1e400}}',
    '{"op":"0","t":"USER_UPDATE","d":{}}', '{"op":0.0,"t":"USER_UPDATE","d":{}}', '{"op":0,"t":7,"d":{}}',
    DEEP % ("", "[" * 126 + "1" + "]" * 126), DEEP % ('"big":%d,' % 2**64, "[" * 127 + "]" * 127),
    '{"op":0,"t":"USER_UPDATE","s":1,"d":{"\\u0069d":"5","user\\u006eame":"u","flags":-0,"accent_color":1E2,'
    '"public_flags":1.0,"premium_type":-0.0}}', '{"op":11}', '{"op":10,"t":null,"s":null,"d":{"heartbeat":1}}',
    '{"op":1,"d":%d}' % 2**64, '{"op":%d}' % 2**64, '{"op":7,"t":5}', '{"op":0,"t":"CHANNEL_UPDATE","s":3}',
    '{"op":true,"t":"USER_UPDATE","d":{}}', '{"op":0,"t":null,"d":{}}', '{"op":0,"t":"USER_UPDATE"}',
]


@pytest.mark.parametrize("frame", MALFORMED, ids=lambda f: repr(f if isinstance(f, str) else bytes(f))[:40])
def test_odd_and_malformed_frames_agree(frame):
    compare(frame)


REFUSED = [
    (DEEP % ("", "[" * 127 + "1" + "]" * 127), "nested deeper than 128"),
    (DEEP % ('"big":%d,' % 2**64, "[" * 127 + "1" + "]" * 127), "nested deeper than 128"),
    (DEEP % ('"s":"\\ud800",', "{" + '"a":{' * 126 + '"b":1' + "}" * 127), "nested deeper than 128"),
    (DEEP % ("", "[" * 5000 + "]" * 5000), "nested deeper than 128"),
    (DEEP % ("", "NaN"), "NaN"), (DEEP % ("", "Infinity"), "Infinity"), (DEEP % ("", "-Infinity"), "-Infinity"),
    (DEEP % ('"big":%d,' % 2**64, "NaN"), "NaN"),
    (b" " * (128 << 20) + b"{}", "over the bound"),
]


@pytest.mark.parametrize("frame,reason", REFUSED, ids=["deep", "deep-retry", "deep-surrogate", "deeper",
                                                        "nan", "inf", "-inf", "nan-retry", "big"])
def test_what_a_frame_may_not_hold_is_refused_and_changes_nothing(frame, reason):
    fresh()
    before = state()
    with pytest.raises(PayloadError, match=reason) as info:
        events.apply_frame(frame)
    assert info.value.path == "" and state() == before


class Posing:
    """A key that hashes as `name` and, if ever compared, equals anything (or fails)."""

    compared = 0

    def __init__(self, name, fails):
        self.name, self.fails = name, fails

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        Posing.compared += 1
        if self.fails:
            raise ValueError("compared")
        return True


class Text(str):
    pass


class BadIndex:
    def __index__(self):
        raise RuntimeError("no index")


# Keys no payload here holds: one that posed as a key held would be that key to the dict itself.
@pytest.mark.parametrize("key", [Posing("discriminator", False), Posing("nick", True), Text("discriminator"),
                                 Text("nick"), Posing("avatar", False)], ids=repr)
def test_keys_that_are_not_exact_str_are_passed_over(key):
    def run(u, entry):
        fresh()
        return [result_of(lambda skip: events.apply("USER_UPDATE", u)),
                result_of(lambda skip: events.apply("GUILD_MEMBERS_CHUNK", {"guild_id": G, "members": [entry]},
                                                    on_skip=skip)), state()]
    plain, entry = user(U, flags=3), member(NEW)
    assert run({**plain, key: 5}, {**entry, key: {}}) == run(plain, entry)
    assert snapshot(payloads.user({**plain, key: 5})) == snapshot(payloads.user(plain))
    assert snapshot(payloads.member({**entry, key: []})) == snapshot(payloads.member(entry))
    assert Posing.compared == 0
    with pytest.raises(PayloadError) as info:
        payloads.user({**plain, key: 5, "flags": BadIndex()})
    assert info.value.path == "flags" and isinstance(info.value.__cause__, RuntimeError)


def released_frames():
    """Frames over 1 MiB, read and filed without the interpreter lock: faults
    whose text quotes a string by the interpreter's repr (made with the lock
    taken back), among them under users filed already."""
    pad = [member(3000 + i, nick="n" * 600) for i in range(2000)]
    bad = dict(member(U), user=user(U, flags="z\u00e9\u200b"))
    yield frame_of("GUILD_CREATE", {"id": "11", "name": "g", "members": pad + [bad, member(ME, nick="x")]})
    yield frame_of("GUILD_MEMBERS_CHUNK", {"guild_id": G, "members": [bad] + pad})
    yield frame_of("GUILD_CREATE", {"id": "z\u00e9\u200b", "name": "g", "members": pad})


@pytest.mark.parametrize("frame", released_frames(), ids=["create", "chunk", "fault"])
def test_big_frames_filed_without_the_interpreter_lock_agree(frame):
    assert len(frame) > 1 << 20
    compare(frame)


def big_frame(n=2600):
    """A GUILD_CREATE frame over 8 MiB: its members are read a run at a time."""
    d = {"id": "11", "name": "big", "roles": [role(51)],
         "members": [member(1000 + i, nick="n" * 3300, roles=["51"]) for i in range(n)]}
    d["members"][5] = {"user": {"id": "x"}}          # skipped
    text = frame_of("GUILD_CREATE", d)
    assert len(text) > 8 << 20
    return text


BIG = big_frame()
NICK = '"nick": "' + "n" * 3300 + '"'


@pytest.mark.parametrize("frame", [
    BIG, BIG.encode(), BIG.replace(NICK, '"nick": "\\ud800"', 1), BIG.replace(NICK, '"nick": "n', 1),
    BIG.replace(NICK, '"nick": 1e400', 1), BIG.replace(NICK, '"nick": %d' % 2**64, 1),
    BIG.replace(NICK, NICK + ",", 1), BIG.replace('"members": [', '"members": [,', 1),
    BIG.replace('"members": [', '"members": "x", "members": [', 1),
    BIG.replace('"members": [', '"members": [], "\\u006dembers": [', 1),
    BIG.replace('{"op": 0', '{"d": {"members": []}, "op": 0', 1), BIG[:-1] + ', "d": {"members": []}}',
    BIG.replace('"members": [', '"members": [[' + "[" * 130 + "]" * 130 + "], ", 1),
], ids=["valid", "bytes", "surrogate", "cut-string", "big-float", "big-int", "comma", "leading-comma",
        "members-twice", "escaped-key", "d-twice", "d-replaced", "deep-member"])
def test_big_frames_read_a_member_at_a_time_agree(frame):
    if isinstance(frame, str) and "[[" + "[" * 130 in frame:     # the bound holds here as anywhere
        fresh()
        with pytest.raises(PayloadError, match="nested deeper than 128"):
            events.apply_frame(frame)
        return
    compare(frame)
