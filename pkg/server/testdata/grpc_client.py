"""An independent gRPC peer for the listener tests: Debian's python3-grpcio calls the test
service on the TLS port. Arguments: the port and the certificate to trust."""
import sys

import grpc


def main():
    port, cert = sys.argv[1], sys.argv[2]
    with open(cert, "rb") as f:
        creds = grpc.ssl_channel_credentials(root_certificates=f.read())
    with grpc.secure_channel("127.0.0.1:" + port, creds) as channel:
        # No serializers: the request and the reply are test.Bytes messages, written by hand
        # (field 1, a length under 128).
        say = channel.unary_unary("/test.Echo/Say")
        text = b"hello from python"
        reply = say(b"\x0a" + bytes([len(text)]) + text, timeout=30)
        print(reply[2:].decode())
        for method in ("/test.Echo/Fail", "/test.Echo/Nope"):
            try:
                channel.unary_unary(method)(b"", timeout=30)
                print("no error")
            except grpc.RpcError as e:
                print((e.code().name + " " + (e.details() or "")).strip())


if __name__ == "__main__":
    main()
