// Voice calls with real media: each participant is a core of its own (`corvel --serve`) on one
// corvel-server and PostgreSQL, with the app open in Chromium as that core's media engine.
// Chromium's fake microphone beeps and its fake screen moves, so what one page sends is what
// the other's analysers and video elements measure. The test drives each core through a bridge
// socket of its own and waits for the states the cores report.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, startServer, stopProcess } from '../test-support/stack.mjs';
import { mediaArgs, startParticipant } from '../test-support/voice.mjs';

let server, browser;
const people = [];
let serverId, channelId;

before(async () => {
  server = await startServer({ CORVEL_AUTO_CONFIRM: 'true' });
  browser = await launchChromium(mediaArgs);
});
after(async () => {
  for (const p of people) await p.stop();
  await browser?.close();
  await stopProcess(server?.child);
});

const join = (p) =>
  p.control.call('joinVoice', { serverId, channelId, channelName: 'General', serverName: 'Sesli Sunucu' });
// Another participant as `p` sees them (their entry in p's participants).
const seen = (p, other) => (s) => s.participants.find((m) => m.userId === other.account.id);
const occupants = (s) => (s.voiceState?.[channelId] ?? []).map((o) => o.userId).sort();
const ids = (...ps) => ps.map((p) => p.account.id).sort();

describe('a voice call between pages with real media', () => {
  let a, b, c;

  before(async () => {
    [a, b, c] = await Promise.all(['Ayla', 'Berk', 'Cem'].map((n) => startParticipant(server, browser, n)));
    people.push(a, b, c);
    const created = await a.control.call('createServer', {
      name: 'Sesli Sunucu', description: '', type: 'public', iconUrl: '', bannerUrl: '', tags: [],
    });
    assert.equal(created['@type'], 'createdServer', JSON.stringify(created));
    serverId = created.serverId;
    for (const p of [b, c]) assert.equal((await p.control.call('joinServer', { serverId }))['@type'], 'joinedServer');
    const record = await a.control.call('getServerById', { serverId });
    channelId = record.server.Rooms.find((r) => r.Type === 'VoiceRoom').RoomID;
    for (const p of [a, b, c]) assert.equal((await p.control.call('watchServerVoice', { serverId }))['@type'], 'ok');
  });

  test('two members connect, hear each other and see a mute', async () => {
    for (const p of [a, b]) assert.equal((await join(p))['@type'], 'ok', `${p.nickname} joins`);
    for (const [p, other] of [[a, b], [b, a]]) {
      await p.control.until((s) => seen(p, other)(s)?.connection === 'connected', `${p.nickname} connected to ${other.nickname}`);
      await p.control.until((s) => occupants(s).join() === ids(a, b).join(), `${p.nickname} sees both in the channel`);
    }
    // The fake microphone's beep reaches the other page loud enough to count as speech.
    const bOnA = seen(a, b)(a.control.state).socketId;
    const aOnB = seen(b, a)(b.control.state).socketId;
    await a.control.until((s) => s.speaking[bOnA] === true, 'Ayla hears Berk speaking');
    await b.control.until((s) => s.speaking[aOnB] === true, 'Berk hears Ayla speaking');

    assert.equal((await b.control.call('toggleMute'))['@type'], 'ok');
    await b.control.until((s) => s.muted === true, 'Berk muted himself');
    await a.control.until((s) => seen(a, b)(s)?.muted === true, 'Ayla sees Berk muted');
    await a.control.until(
      (s) => (s.voiceState[channelId] ?? []).find((o) => o.userId === b.account.id)?.muted === true,
      'the channel shows Berk muted',
    );
    // Muted, his sound stops reaching her; unmuted, it comes back.
    await a.control.until((s) => !s.speaking[bOnA], 'Ayla no longer hears Berk');
    assert.equal((await b.control.call('toggleMute'))['@type'], 'ok');
    await a.control.until((s) => seen(a, b)(s)?.muted === false, 'Ayla sees Berk unmuted');
    await a.control.until((s) => s.speaking[bOnA] === true, 'Ayla hears Berk again');
  });

  test('a shared screen arrives as a moving picture at the viewer', async () => {
    assert.equal((await a.control.call('startScreenShare'))['@type'], 'ok');
    await a.control.until((s) => s.isScreenSharing, 'Ayla shares her screen');
    // Her own preview holds the captured picture.
    await a.page.waitForFunction(() => document.querySelector('video[data-voice-screen="screen"]')?.videoWidth > 0);
    const aOnB = seen(b, a)(b.control.state).socketId;
    await b.control.until((s) => s.sharingSocketIds.includes(aOnB), 'Berk sees Ayla sharing');
    assert.equal((await b.control.call('watchScreen', { socketId: aOnB }))['@type'], 'ok');
    await b.control.until((s) => s.receivingScreen && s.watchingSocketId === aOnB, 'Berk receives Ayla\'s screen');
    const size = await (await b.page.waitForFunction(() => {
      const v = document.querySelector('video[data-voice-screen="watched"]');
      return v && v.videoWidth > 0 && v.videoHeight > 0 && { width: v.videoWidth, height: v.videoHeight };
    })).jsonValue();
    assert.ok(size.width > 0 && size.height > 0, JSON.stringify(size));

    assert.equal((await a.control.call('stopScreenShare'))['@type'], 'ok');
    await b.control.until((s) => !s.sharingSocketIds.includes(aOnB) && !s.receivingScreen, 'the share ends for Berk');
    await b.page.waitForFunction(() => !document.querySelector('video[data-voice-screen="watched"]'));
  });

  test('a third member makes a mesh of three', async () => {
    assert.equal((await join(c))['@type'], 'ok');
    for (const p of [a, b, c]) {
      const others = [a, b, c].filter((o) => o !== p);
      await p.control.until(
        (s) => s.participants.length === 2 && others.every((o) => seen(p, o)(s)?.connection === 'connected'),
        `${p.nickname} connected to both others`,
      );
      await p.control.until((s) => occupants(s).join() === ids(a, b, c).join(), `${p.nickname} sees three in the channel`);
    }
  });

  test('leaving, and a closed page, remove the member for everyone', async () => {
    const cases = [
      ['leaves', c, [a, b], (p) => p.control.call('leaveVoice')],
      ['closes the page', b, [a], (p) => p.context.close()],
    ];
    for (const [how, gone, stay, act] of cases) {
      await act(gone);
      for (const p of stay) {
        await p.control.until((s) => !seen(p, gone)(s), `${p.nickname} no longer has ${gone.nickname} (${how})`);
        await p.control.until((s) => !occupants(s).includes(gone.account.id), `${gone.nickname} left the channel (${how})`);
        assert.ok(p.control.state.active, `${p.nickname} stays in the call`);
      }
    }
    // The one who left is out of the call on the core too.
    await c.control.until((s) => !s.active && s.participants.length === 0, 'Cem is out of the call');
    await b.control.until((s) => !s.active, 'Berk\'s core ended the call with its page');
    assert.deepEqual(a.errors.filter((e) => !/favicon/.test(e)), []);
  });
});
