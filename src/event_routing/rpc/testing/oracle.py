# Bytes and texts built independently of the C++ code, for the RPC bridge's tests.
#   oracle.py wire    lines "<case> <hex>": call and reply bodies of the five interfaces
#   oracle.py remote  lines "<case> <hex>": remote_exception_data chains
#   oracle.py uuids   lines "<text> <data1> <data2> <data3> <data4 hex>"
#   oracle.py ask     lines "<case> <hex of the binary form> <hex of the JSON text>": ask results
#   oracle.py records lines "<case> <hex>": monitoring records (one-element tuples) and their requests
import json
import struct
import sys
import uuid

PATH = b"event_routing.test"
TYPE = b"int32"
DATA = struct.pack("<i", 5)
OUT_TYPE = b"string"
OUT = b"abc"
ERR_TYPE = b"struct qel::event_routing::remote_exception_data"
MASK = b"event_routing.*"
NAME = "endpoint_\u00e9\U0001F600"
CONTEXT = 0x0102030405060708


def narrow(text):
    return struct.pack("<I", len(text) + 1) + text + b"\0"


def wide(text):
    units = text.encode("utf-16-le") + b"\0\0"
    return struct.pack("<I", len(units)) + units


def long(value):
    return struct.pack("<i", value)


def counted(data):
    return struct.pack("<I", len(data)) + data


def context(value):
    return struct.pack("<Q", value)


def out_narrow(text):
    return b"\0" if text is None else b"\1" + narrow(text)


def out_bytes(data):
    return b"\0" if data is None else b"\1" + counted(data)


def parameters():
    # {"rpc_call_timeout_ms": 250, "target_session": -2 "any"}, in name order
    out = b""
    for name, number, text in [(b"rpc_call_timeout_ms", 250, b""), (b"target_session", -2, b"any")]:
        out += struct.pack("<I", len(name)) + name + struct.pack("<q", number) + struct.pack("<I", len(text)) + text
    return out


def record(type_text, message, code):
    return counted(type_text) + counted(message) + long(code)


def remote_chain(records):
    out = record(*records[0])
    for nested in records[1:]:
        out += b"\1" + record(*nested)
    return out + b"\0"


ERROR = remote_chain([(b"class std::runtime_error", b"x", 0)])
PARAMS = parameters()


def event_call(with_context):
    head = context(CONTEXT) if with_context else b""
    return head + narrow(PATH) + narrow(TYPE) + counted(DATA) + long(len(DATA)) + counted(PARAMS) + long(len(PARAMS))


def request_call(with_context):
    head = context(CONTEXT) if with_context else b""
    # the in-out lengths travel in with their value 0
    return (head + narrow(PATH) + narrow(TYPE) + counted(DATA) + long(len(DATA)) + long(0) + long(0) +
            counted(PARAMS) + long(len(PARAMS)))


def snowball_call(with_context):
    head = context(CONTEXT) if with_context else b""
    return (head + narrow(PATH) + narrow(TYPE) + counted(DATA) + long(len(DATA)) + narrow(OUT_TYPE) + counted(OUT) +
            long(len(OUT)) + long(0) + narrow(ERR_TYPE) + counted(ERROR) + long(len(ERROR)) + long(0) +
            counted(PARAMS) + long(len(PARAMS)))


def two_outs(result, first, second):
    out = long(result)
    for type_text, data in (first, second):
        out += out_narrow(type_text) + out_bytes(data) + long(0 if data is None else len(data))
    return out


def wire():
    connect = wide(NAME) + long(-5)
    cases = [
        ("A0.call", connect), ("A0.reply", long(0) + context(CONTEXT)), ("A0.refused", long(0) + context(0)),
        ("A1.call", long(42)), ("A1.reply", long(0)),
        ("A2.call", context(CONTEXT)), ("A2.reply", long(0) + context(0)),
        ("A3.call", event_call(True)), ("A3.reply", long(641)),
        ("A4.call", request_call(True)),
        ("A4.reply", two_outs(0, (OUT_TYPE, OUT), (ERR_TYPE, ERROR))),
        ("A4.empty", two_outs(-2147024890, (b"", None), (b"", None))),  # unknown context
        ("A5.call", context(CONTEXT) + narrow(MASK) + wide(NAME) + long(0) + long(3)),
        ("B0.call", wide(NAME)), ("B1.call", b""),
        ("C0.call", connect), ("C1.call", context(CONTEXT)),
        ("C2.call", snowball_call(True)),
        ("C2.reply", two_outs(0, (OUT_TYPE, OUT), (ERR_TYPE, ERROR))),
        ("C2.empty", two_outs(-2147024890, (b"", None), (b"", None))),  # unknown context
        ("D0.call", event_call(False)),
        ("E0.call", connect), ("E1.call", context(CONTEXT)),
        ("E2.call", event_call(True)), ("E3.call", request_call(True)), ("E4.call", snowball_call(True)),
        ("E5.call", request_call(False)), ("E5.reply", two_outs(-2147467263, (b"", None), (b"", None))),
        ("E6.call", snowball_call(False)), ("E6.reply", two_outs(-2147467263, (b"", None), (b"", None))),
    ]
    for name, data in cases:
        print(name, data.hex())


def remote():
    cases = [
        ("one", remote_chain([(b"class std::runtime_error", b"x", 0)])),
        ("three", remote_chain([(b"class qel::exceptions::error", b"top \xc3\xa9", 5),
                                (b"class std::logic_error", b"middle", 0),
                                (b"", b"", -1)])),
    ]
    for name, data in cases:
        print(name, data.hex())


def uuids():
    for text in ["A9332C12-60A0-4032-8FDF-AFEC4B4B8002", "00000000-0000-0000-0000-000000000001",
                 "ffffffff-ffff-4fff-bfff-ffffffffffff", "74103b90-29af-413f-b203-a3eb4f7e95b8"]:
        u = uuid.UUID(text)
        print(str(u), "%08x" % u.fields[0], "%04x" % u.fields[1], "%04x" % u.fields[2], u.bytes[8:].hex())


def ask():
    # (this endpoint, other endpoint, mask, result)
    cases = [
        ("plain", "x_end", "p_end", "[event]a.*", 0),
        ("object", "binding_str=a1b2c3d4-e5f6-4789-8abc-def012345678@ncalrpc:[x:3]", "p_\u00e9\U0001F600",
         "[request;snowball]m.*", 0x80070005),
        ("empty", "", "", "", 1722),
    ]
    for name, this, other, mask, result in cases:
        binary = b""
        for text in (this, other):
            units = text.encode("utf-16-le")
            binary += struct.pack("<I", len(units) // 2) + units
        binary += struct.pack("<I", len(mask.encode())) + mask.encode() + struct.pack("<I", result)
        value = {"this_endpoint_connection_str": this, "other_endpoint_connection_str": other, "path_mask": mask,
                 "result": result}
        print(name, binary.hex(), json.dumps(value).encode().hex())


def string(text):
    return counted(text.encode())


def utf16(text):
    units = text.encode("utf-16-le")
    return struct.pack("<I", len(units) // 2) + units


def routing(entries):
    out = struct.pack("<I", len(entries))
    for name, number, text in sorted(entries):
        out += string(name) + struct.pack("<q", number) + string(text)
    return out


def optional_json(value):
    if value is None:
        return b"\0"
    return b"\1" + string(json.dumps(value, separators=(",", ":")) + "\n")


def timed(level, description, duration, cpu):
    return struct.pack("<i", level) + string(description) + struct.pack("<dd", duration, cpu)


NAN = float("nan")


def records():
    # request: no data at all, default handling info (phase 0, no handlers, timings not measured)
    request_info = routing([]) + struct.pack("<I", 0) + b"\0" + b"\0" + struct.pack("<I", 0) + struct.pack("<dd", NAN, NAN)
    request = (string("a.b") + optional_json(None) * 3 + routing([("x", 3, "t")]) + utf16("x_end") + request_info +
               b"\0")
    # snowball: input data, one handler, an exception of code -1 with two nested ones
    snowball_info = (routing([("k", 1, "")]) + b"\0" + struct.pack("<I", 1) + timed(2, "h", 0.5, 0.25) +
                     struct.pack("<dd", 1.5, 0.75))
    chain = remote_chain([(b"class qel::exceptions::error", b"top", -1), (b"class std::logic_error", b"mid", 0),
                          (b"", b"inner", 7)])
    snowball = (string("s.n") + optional_json({"k": 1}) + optional_json(None) + optional_json([1, "two"]) +
                routing([]) + utf16("m_\u00e9\U0001F600") + snowball_info + b"\1" + chain)
    # event: data 5, one synchronous handler
    event_info = (routing([]) + struct.pack("<I", 1) + struct.pack("<i", 1) + string("Sync: h") + b"\0" +
                  struct.pack("<dd", 0.125, 2.0))
    event = string("e.v") + optional_json(5) + routing([("do_not_monitor", 1, "")]) + utf16("x_end") + event_info
    three = string("") + string("a.*") + string("mon.path")
    for name, data in [("request", request), ("snowball", snowball), ("event", event), ("three", three)]:
        print(name, data.hex())


{"wire": wire, "remote": remote, "uuids": uuids, "ask": ask, "records": records}[sys.argv[1]]()
