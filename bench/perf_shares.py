#!/usr/bin/env python3
"""Shares of the bridge's CPU samples, from `perf script -F tid,ip,sym` output on stdin.

Each sample counts once in each of two views: by the innermost part of the bridge on its stack (a
malloc inside result normalisation counts for the normalisation), and by what the leaf frame does
(allocation, JSON trees, kernel calls, locks).
"""
import re
import sys
from collections import Counter

# Innermost match wins, so that callers listed here never take what their callees do.
PARTS = [
    ("project memory lookup", r"session::memory::"),
    ("result normalisation and session record",
     r"normalizeResult|normalizeFinishedResult|recordFinished|SessionRecord|session_record"),
    ("routing", r"RoutingEngine|session::router::|skills::|setResolvedKeys|keywords"),
    ("agent call: HTTP client and pool",
     r"HttpClient|callHTTPRPC|callWSRPC|ProviderClient|externalACPCompat|parseEndpoint|Dialer|"
     r"dialWebSocket|ResponseReader|HttpParser<false>"),
    ("JSON decoding", r"parseJson|Reader::|DecodeRPCRequest|json_reader"),
    ("JSON encoding", r"appendJson|writeJson|appendString|json_writer"),
    ("orchestrator", r"SessionOrchestrator|beginTurn"),
    ("front: dispatch and envelopes", r"quillmesh::front::|handleRPC|RPCResponse|rpcResult"),
    ("HTTP server: parse and respond", r"HttpConnection|RequestParser|HttpParser<true>|Headers::|dateLine|Transport::peek"),
    ("WebSocket", r"shared::net::WebSocket|websocket::"),
    ("transport: reads and writes (kernel included)",
     r"Transport::(writeAll|tryWrite|readSome|asyncRead|asyncWrite)|socket_ops|reactive_socket"),
    ("scheduler: strands, reactor, handlers",
     r"scheduler::|strand_executor|epoll_reactor|any_executor|executor_op|executor_function|"
     r"cancellation_|awaitable|co_spawn|Runtime::"),
]
LEAVES = [
    ("allocation (malloc, free)",
     r"^(malloc|free|cfree|_int_malloc|_int_free|malloc_consolidate|unlink_chunk|tcache|"
     r"operator new|operator delete|__libc_malloc|__libc_free|_int_realloc|realloc|"
     r"__GI___libc_malloc|__GI___libc_free)"),
    ("JSON trees (nlohmann, std::map)", r"nlohmann|_Rb_tree"),
    ("memcmp, memmove, memmem, strings", r"^__mem|^mem|basic_string|__GI___memmem|strlen"),
    ("locks and futex (user side)", r"pthread_mutex|^syscall$|__lll_lock|pthread_cond"),
]
KERNEL_CALLS = [
    ("kernel: send", r"sendto|sendmsg"),
    ("kernel: receive", r"recvfrom|recvmsg"),
    ("kernel: open and stat (files)", r"openat|statx|newfstat|readlink|access"),
    ("kernel: futex", r"futex"),
    ("kernel: epoll", r"epoll"),
    ("kernel: accept, connect, close", r"accept|connect|close|socket|shutdown"),
]


def samples(lines):
    stack = []
    for line in lines:
        line = line.rstrip("\n")
        if not line:
            if stack:
                yield stack
            stack = []
        elif line.startswith("\t"):
            parts = line.strip().split(" ", 1)
            stack.append((parts[0], parts[1] if len(parts) > 1 else "?"))
        else:
            stack = []
    if stack:
        yield stack


def classify(stack):
    part = "other"
    for _, symbol in stack:
        found = next((name for name, pattern in PARTS if re.search(pattern, symbol)), None)
        if found:
            part = found
            break
    address, leaf = stack[0]
    if address.startswith("ffffffff"):
        names = " ".join(symbol for _, symbol in stack)
        kind = next((name for name, pattern in KERNEL_CALLS if re.search(pattern, names)),
                    "kernel: other")
    else:
        kind = next((name for name, pattern in LEAVES if re.search(pattern, leaf)), "other user code")
    return part, kind


def main():
    parts, kinds = Counter(), Counter()
    total = 0
    for stack in samples(sys.stdin):
        part, kind = classify(stack)
        parts[part] += 1
        kinds[kind] += 1
        total += 1
    for title, counts in (("By part of the bridge", parts), ("By leaf", kinds)):
        print(f"{title} ({total} samples)")
        for name, count in counts.most_common():
            print(f"  {100 * count / total:5.1f} %  {name}")
        print()


if __name__ == "__main__":
    main()
