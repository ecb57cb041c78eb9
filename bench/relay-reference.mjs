// The reference for bench/relay.mjs: the official Node Socket.IO server doing the same typing
// fan-out (join a room, relay to the room's others). Prints its port; runs until killed.
import { createServer } from 'node:http';
import { Server } from 'socket.io';

const http = createServer();
const io = new Server(http, { transports: ['websocket', 'polling'] });
io.on('connection', (socket) => {
  socket.data.userId = socket.handshake.auth?.token ? 'user' : 'anon';
  socket.on('chat:join', (channelId, ack) => {
    socket.join(channelId);
    ack?.(true);
  });
  socket.on('chat:typing', (p) => {
    socket.to(p.channelId).emit('chat:typing', { userId: socket.data.userId, nickName: 'Bench', isTyping: Boolean(p.isTyping) });
  });
});
http.listen(0, '127.0.0.1', () => console.log(`port ${http.address().port}`));
