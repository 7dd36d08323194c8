"""Carries plain TCP connections over TLS to one server: each connection accepted here gets a TLS
connection of its own to the target (ALPN h2, the target's certificate checked against the given
one), and the bytes pass both ways unchanged until either side ends.

A test's in-process client connects here, so that the client's TLS runs in this process and the
test process's OpenSSL is the server's alone.

    tls_relay.py <host> <port> <certificate file>

Prints "listening <port>" once it accepts, and serves until SIGTERM (which the test fixtures
send when the test process ends).
"""
import asyncio
import ssl
import sys


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, ssl.SSLError, OSError):
        pass
    finally:
        writer.close()


async def main(host, port, certificate):
    context = ssl.create_default_context(cafile=certificate)
    context.set_alpn_protocols(["h2"])

    async def relay(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection(host, port, ssl=context,
                                                                         server_hostname=host)
        except (ConnectionError, ssl.SSLError, OSError) as e:
            print(f"tls_relay: {host}:{port}: {e}", file=sys.stderr, flush=True)
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, server_writer), pipe(server_reader, client_writer))

    server = await asyncio.start_server(relay, "127.0.0.1", 0)
    print(f"listening {server.sockets[0].getsockname()[1]}", flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2]), sys.argv[3]))
