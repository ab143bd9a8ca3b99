#!/usr/bin/env python3
"""Idle event streams for `bench/profile heaptrack streams`.

  idle_streams.py agent               an agent that takes requests and never answers
  idle_streams.py client ADDR COUNT   COUNT turns as event streams through the bridge at ADDR, held
                                      until all have begun and a few seconds more
"""
import asyncio
import sys

HOLD_SECONDS = 3


async def agent():
    async def swallow(reader, writer):
        while await reader.read(65536):
            pass
        writer.close()

    server = await asyncio.start_server(swallow, "127.0.0.1", 0, backlog=4096)
    print(f"listening port={server.sockets[0].getsockname()[1]}", flush=True)
    await server.serve_forever()


async def stream(host, port, n, begun):
    reader, writer = await asyncio.open_connection(host, port)
    body = ('{"jsonrpc":"2.0","id":1,"method":"session.start","params":{"sessionId":"s%d",'
            '"taskPrompt":"Summarise the open changes of this repository.","routing":'
            '{"explicitExecutionTarget":"singleAgent","explicitProviderId":"hermes"}}}' % n)
    writer.write((f"POST /acp/rpc HTTP/1.1\r\nHost: {host}:{port}\r\n"
                  "Content-Type: application/json\r\nAccept: text/event-stream\r\n"
                  f"Content-Length: {len(body)}\r\n\r\n{body}").encode())
    await writer.drain()
    await reader.readuntil(b"\r\n\r\n")
    begun.append(n)
    await asyncio.sleep(3600)


async def client(address, count):
    host, port = address.rsplit(":", 1)
    begun = []
    tasks = []
    for n in range(count):
        tasks.append(asyncio.create_task(stream(host, int(port), n, begun)))
        if n % 250 == 249:
            await asyncio.sleep(0.2)
    for _ in range(600):
        if len(begun) == count:
            break
        await asyncio.sleep(0.1)
    await asyncio.sleep(HOLD_SECONDS)
    print(f"{len(begun)} streams held of {count}", flush=True)
    for task in tasks:
        task.cancel()


if __name__ == "__main__":
    if sys.argv[1] == "agent":
        asyncio.run(agent())
    else:
        asyncio.run(client(sys.argv[2], int(sys.argv[3])))
