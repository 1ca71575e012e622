#!/usr/bin/python3
"""An SMTP sink on 127.0.0.1 for the mail tests.

Writes the port it listens on to --port-file once it accepts connections.
Every command it acts on is appended to DIR/events ("MAIL <addr>",
"RCPT <addr> <code>", "DATA <n>" with n counting DATA commands from 1,
"END <n> <code>" once the data of DATA n is in). For each mail it accepts,
before answering 250, it writes DIR/mail-<n>.raw (the data as received, dots
unstuffed), DIR/mail-<n>.env ("from <addr>", then "rcpt <addr>" lines) and
what Python's email parser makes of it: DIR/mail-<n>.parsed ("header\\t<name>
\\t<value>" lines in order, "date\\t<ISO time or bad>", "defects\\t<count>")
and DIR/mail-<n>.body (the body, line ends as "\\n").

Faults on demand: --fail-data N,M or all (451 after the data of those DATA
commands), --reject-rcpt ADDR (550, repeatable), --stall (after the 354 of
every DATA it reads nothing more and never answers).
"""
import argparse
import asyncio
import email
import email.policy
import os
import signal

from aiosmtpd.smtp import SMTP


class Sink:
    def __init__(self, args):
        self.dir = args.dir
        self.fail_all = args.fail_data == "all"
        self.fail = set()
        if args.fail_data and not self.fail_all:
            self.fail = {int(x) for x in args.fail_data.split(",") if x}
        self.reject = set(args.reject_rcpt or [])
        self.stall = args.stall
        self.data_no = 0

    def log(self, line):
        with open(os.path.join(self.dir, "events"), "a") as f:
            f.write(line + "\n")

    def write(self, name, data):
        mode = "wb" if isinstance(data, bytes) else "w"
        with open(os.path.join(self.dir, name), mode) as f:
            f.write(data)

    async def handle_MAIL(self, server, session, envelope, address, options):
        self.log("MAIL " + address)
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        if address in self.reject:
            self.log("RCPT %s 550" % address)
            return "550 5.1.1 no such mailbox"
        self.log("RCPT %s 250" % address)
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        n = server.sink_data_no
        if self.fail_all or n in self.fail:
            self.log("END %d 451" % n)
            return "451 4.3.0 try again later"
        raw = envelope.original_content or b""
        self.write("mail-%d.raw" % n, raw)
        self.write("mail-%d.env" % n, "from %s\n" % envelope.mail_from +
                   "".join("rcpt %s\n" % r for r in envelope.rcpt_tos))
        self.write_parsed(n, raw)
        self.log("END %d 250" % n)
        return "250 OK"

    def write_parsed(self, n, raw):
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        lines = []
        defects = len(msg.defects)
        for name, value in msg.items():
            lines.append("header\t%s\t%s" % (name, str(value)))
            defects += len(getattr(value, "defects", ()))
        try:
            date = msg["Date"].datetime.isoformat() if msg["Date"] else "none"
        except Exception:
            date = "bad"
        lines.append("date\t" + date)
        lines.append("defects\t%d" % defects)
        self.write("mail-%d.parsed" % n, "\n".join(lines) + "\n")
        body = msg.get_payload(decode=True) or b""
        self.write("mail-%d.body" % n, body.replace(b"\r\n", b"\n"))


class SinkSMTP(SMTP):
    async def smtp_DATA(self, arg):
        sink = self.event_handler
        sink.data_no += 1
        self.sink_data_no = sink.data_no
        sink.log("DATA %d" % sink.data_no)
        if sink.stall:
            await self.push("354 End data with <CR><LF>.<CR><LF>")
            self.transport.pause_reading()
            await asyncio.sleep(3600)
            return
        await super().smtp_DATA(arg)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--fail-data")
    p.add_argument("--reject-rcpt", action="append")
    p.add_argument("--stall", action="store_true")
    args = p.parse_args()
    sink = Sink(args)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SinkSMTP(sink, hostname="sink.test", data_size_limit=64 << 20),
        "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, args.port_file)
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
    await stop
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
