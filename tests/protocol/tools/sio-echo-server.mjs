// A socket.io server for the relay client's conformance tests: the official implementation,
// echoing what it is sent and doing what the client asks it to.
//
//   node sio-echo-server.mjs [--port=N] [--polling-only] [--ping-interval=ms] [--ping-timeout=ms]
//
// Prints {"port":N} once listening, then one JSON line per connection ({"connect":{sid,token,
// transport}}), per refused handshake ({"refused":token}) and per ping sent ({"ping":sid}).
// Tokens starting with "bad" are refused with the message "refused <token>".
//
// Events from a client:
//   any event with an ack      → acked with the same arguments ("silent" is never acked)
//   "echo" ...args             → "echo" ...args back
//   "whoami" (ack)             → {sid, token, transport}
//   "kick" mode                → "disconnect": the namespace DISCONNECT, the engine stays open;
//                                "close": the engine connection is closed
//   "ask" event, payload       → emits `event` with an ack, then "answered" with the reply
//   "raw" packets, frames      → writes each of `packets` as an engine message as it is, and
//                                on websocket each of `frames` as a text frame as it is
//   "bin"                      → "bin" with binary data (a binary event and its attachment)
//   "big" n                    → "big" with a string of n characters
import { createServer } from "node:http";
import { Server } from "socket.io";

const option = (name, fallback) => {
  const arg = process.argv.find((a) => a.startsWith(`--${name}=`));
  return arg ? Number(arg.slice(name.length + 3)) : fallback;
};

const http = createServer();
const io = new Server(http, {
  transports: process.argv.includes("--polling-only") ? ["polling"] : ["polling", "websocket"],
  pingInterval: option("ping-interval", 25000),
  pingTimeout: option("ping-timeout", 20000),
});
const print = (o) => process.stdout.write(JSON.stringify(o) + "\n");

io.use((socket, next) => {
  const token = socket.handshake.auth?.token;
  if (typeof token === "string" && token.startsWith("bad")) {
    print({ refused: token });
    next(new Error(`refused ${token}`));
  } else next();
});

io.on("connection", (socket) => {
  const token = socket.handshake.auth?.token ?? null;
  print({ connect: { sid: socket.id, token, transport: socket.conn.transport.name } });
  socket.conn.on("packetCreate", (packet) => {
    if (packet.type === "ping") print({ ping: socket.id });
  });

  socket.onAny((event, ...args) => {
    const ack = typeof args.at(-1) === "function" ? args.pop() : null;
    switch (event) {
      case "whoami":
        ack?.({ sid: socket.id, token, transport: socket.conn.transport.name });
        return;
      case "echo":
        socket.emit("echo", ...args);
        break;
      case "kick":
        if (args[0] === "close") socket.conn.close();
        else socket.disconnect();
        return;
      case "ask":
        socket.timeout(5000).emit(args[0], args[1], (err, ...reply) => {
          socket.emit("answered", err ? { error: err.message } : reply);
        });
        break;
      case "raw":
        for (const packet of args[0]) socket.conn.write(packet);
        if (socket.conn.transport.name === "websocket")
          for (const frame of args[1] ?? []) socket.conn.transport.socket.send(frame);
        break;
      case "bin":
        socket.emit("bin", Buffer.from([0, 1, 2, 3]));
        break;
      case "big":
        socket.emit("big", "x".repeat(args[0]));
        break;
      case "silent":
        return;
    }
    ack?.(...args);
  });
});

http.listen(option("port", 0), "127.0.0.1", () => print({ port: http.address().port }));
// The test process owns this server: stop with it.
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
