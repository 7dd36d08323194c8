"""Pings the biometric identity service simulator with Python's gRPC, an implementation
independent of ours: python3 ping_test.py HOST:PORT CA_FILE. Exits 0 when Ping answers OK."""
import sys

import grpc


def main():
    target, ca_file = sys.argv[1], sys.argv[2]
    with open(ca_file, "rb") as f:
        creds = grpc.ssl_channel_credentials(root_certificates=f.read())
    with grpc.secure_channel(target, creds) as channel:
        # No generated code: an empty message is no bytes either way.
        ping = channel.unary_unary("/Rurivuruz.api.Status/Ping")
        reply = ping(b"", timeout=60)
        if reply != b"":
            print("unexpected reply: %r" % reply)
            return 1
        try:
            channel.unary_unary("/Rurivuruz.api.Status/NoSuchMethod")(b"", timeout=60)
            print("an unknown method answered")
            return 1
        except grpc.RpcError as e:
            if e.code() != grpc.StatusCode.UNIMPLEMENTED:
                print("unknown method: %s" % e.code())
                return 1
    print("ping ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
