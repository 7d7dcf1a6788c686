"""SMTP test peer: accepts mail on loopback and keeps each message as a file.

Three listeners share one handler: one speaks plain SMTP and demands
STARTTLS, one speaks TLS from the first byte (implicit TLS); both demand AUTH
(PLAIN or LOGIN) with one fixed user before MAIL, so a client that skips TLS
or authentication is refused. The third offers neither TLS nor AUTH, as an
old relay inside a private network would. Every accepted message becomes
<maildir>/<time>-<n>.json holding the envelope, the port it arrived on,
whether the session was encrypted, the authenticated user and the raw message
text. Once both
listeners are up, the addresses are written to the env file as KEY=value
lines.
"""

import argparse
import asyncio
import itertools
import json
import logging
import os
import ssl
import time
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Sink:
    def __init__(self, maildir):
        self.maildir = maildir
        self.counter = itertools.count()

    async def handle_DATA(self, server, session, envelope):
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "port": server.transport.get_extra_info("sockname")[1],
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "auth_user": session.auth_data.login.decode() if session.auth_data else None,
            "data": envelope.original_content.decode("utf-8", "replace"),
        }
        name = f"{time.time_ns()}-{os.getpid()}-{next(self.counter)}.json"
        partial = os.path.join(self.maildir, "." + name)
        with open(partial, "w", encoding="utf-8") as out:
            json.dump(record, out)
        # Readers never see a half-written file.
        os.replace(partial, os.path.join(self.maildir, name))
        return "250 OK"


class Authenticator:
    def __init__(self, user, password):
        self.user = user.encode()
        self.password = password.encode()

    def __call__(self, server, session, envelope, mechanism, auth_data):
        ok = (
            isinstance(auth_data, LoginPassword)
            and auth_data.login == self.user
            and auth_data.password == self.password
        )
        # handled=False: aiosmtpd then answers 535 itself.
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)


def tls_context(cert, key):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    return context


async def serve(args):
    os.makedirs(args.maildir, exist_ok=True)
    loop = asyncio.get_running_loop()
    handler = Sink(args.maildir)
    authenticator = Authenticator(args.user, args.password)
    context = tls_context(args.cert, args.key)

    def session(starttls=False, implicit=False):
        return SMTP(
            handler,
            hostname="moku-test-peer",
            tls_context=context if starttls else None,
            require_starttls=starttls,
            auth_required=starttls or implicit,
            # aiosmtpd offers AUTH only once it has started TLS itself, so the
            # implicit-TLS listener must lift that rule and the open one keeps
            # it to offer no AUTH at all.
            auth_require_tls=not implicit,
            authenticator=authenticator,
            timeout=30,
            loop=loop,
        )

    starttls = await loop.create_server(lambda: session(starttls=True), args.host, 0)
    implicit = await loop.create_server(
        lambda: session(implicit=True), args.host, 0, ssl=context)
    open_relay = await loop.create_server(session, args.host, 0)
    env = {
        "SMTP_HOST": args.host,
        "SMTP_PORT": starttls.sockets[0].getsockname()[1],
        "SMTPS_PORT": implicit.sockets[0].getsockname()[1],
        "SMTP_OPEN_PORT": open_relay.sockets[0].getsockname()[1],
        "SMTP_USER": args.user,
        "SMTP_PASSWORD": args.password,
        "SMTP_CA_FILE": os.path.abspath(args.cert),
        "SMTP_MAILDIR": os.path.abspath(args.maildir),
    }
    print(f"smtp: {args.host}:{env['SMTP_PORT']} (STARTTLS), "
          f"{args.host}:{env['SMTPS_PORT']} (implicit TLS), "
          f"{args.host}:{env['SMTP_OPEN_PORT']} (no TLS, no AUTH)", flush=True)
    partial = args.env + ".tmp"
    with open(partial, "w", encoding="utf-8") as out:
        out.writelines(f"{key}={value}\n" for key, value in env.items())
    os.replace(partial, args.env)
    await asyncio.Event().wait()


def quiet_aiosmtpd():
    # aiosmtpd warns on every login (its own deprecated attribute) and about
    # AUTH without STARTTLS on the listener that is encrypted from the start.
    logging.getLogger("mail.log").addFilter(
        lambda record: "login_data" not in record.getMessage()
        and "auth_require_tls" not in record.getMessage())
    warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--maildir", required=True)
    parser.add_argument("--env", required=True)
    quiet_aiosmtpd()
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
