// The voice panel and the screen area in Chromium with fake devices, against real cores on a
// real corvel-server and PostgreSQL. Ayla's page draws the panel from the sources beside a bare
// server page (navigation strip, channel column with the docking area, screen area) and is her
// core's media engine; Berk, when he takes part, is the packed app page on a core of his own.
// Each step waits for the state the core reports or for the page to show it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, startServer, stopProcess } from '../test-support/stack.mjs';
import { mediaArgs, startParticipant } from '../test-support/voice.mjs';
import { startPanelParticipant } from '../test-support/voice-panel.mjs';

let server, browser, a, page, serverId, channelId;
const people = [];

before(async () => {
  server = await startServer({ CORVEL_AUTO_CONFIRM: 'true' });
  browser = await launchChromium(mediaArgs);
  a = await startPanelParticipant(server, browser, 'Ayla');
  people.push(a);
  const created = await a.control.call('createServer', {
    name: 'Sesli Sunucu', description: '', type: 'public', iconUrl: '', bannerUrl: '', tags: [],
  });
  assert.equal(created['@type'], 'createdServer', JSON.stringify(created));
  serverId = created.serverId;
  const record = await a.control.call('getServerById', { serverId });
  channelId = record.server.Rooms.find((r) => r.Type === 'VoiceRoom').RoomID;
  page = await a.open(`/server/${serverId}`);
});
after(async () => {
  for (const p of people) await p.stop();
  await browser?.close();
  await stopProcess(server?.child);
});

const join = (p) => p.control.call('joinVoice', { serverId, channelId, channelName: 'General', serverName: 'Sesli Sunucu' });
const until = (test, what) => a.control.until(test, what);
const panel = () => page.getByTestId('voice-panel');
const dockedPanel = () => page.locator('[data-voice-dock] [data-testid="voice-panel"]');
const floatingPanel = () => page.locator('[data-testid="voice-panel"][data-layout="floating"]');
const button = (name) => page.getByRole('button', { name, exact: true });
const popup = () => page.getByTestId('voice-participants');

// Presses the floating panel on its status text and moves the pointer to x (and y, else 40 px
// up); `release` ends it.
async function dragPanel(x, toY) {
  const grip = (await floatingPanel().getByTestId('voice-status').boundingBox());
  const y = toY ?? grip.y + grip.height / 2 - 40;
  await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
  await page.mouse.down();
  await page.mouse.move(x, y, { steps: 6 });
  return { moveTo: (nx) => page.mouse.move(nx, y, { steps: 2 }), release: () => page.mouse.up() };
}

// Resolves once the floating panel lies inside the window; otherwise fails showing where it is.
async function untilInside(what) {
  const inside = () => {
    const r = document.querySelector('[data-testid="voice-panel"]').getBoundingClientRect();
    return r.left >= 0 && r.top >= 0 && r.right <= window.innerWidth && r.bottom <= window.innerHeight;
  };
  try {
    await page.waitForFunction(inside, null, { timeout: 10000 });
  } catch {
    const where = await floatingPanel().evaluate((e) => [JSON.stringify(e.getBoundingClientRect()), window.innerWidth, window.innerHeight]);
    assert.fail(`the panel is outside the window ${what}: ${where}`);
  }
}

// Whatever the page sent before this reaches the core first: a mute and an unmute as a marker.
async function settled() {
  await button('Sustur').first().click();
  await until((s) => s.muted, 'the marker mute');
  await button(/^(Sesi aç|Aç)$/).first().click();
  await until((s) => !s.muted, 'the marker unmute');
}

describe('the voice panel alone in a channel', () => {
  test('the docking rule: the zone runs to the column’s right edge, exclusive', async () => {
    const cases = [
      // [pointer x, place, docks]
      [319, { onServerPage: true, sidebarShown: true, dockRect: { right: 320, width: 256 } }, true],
      [320, { onServerPage: true, sidebarShown: true, dockRect: { right: 320, width: 256 } }, false],
      [0, { onServerPage: true, sidebarShown: true, dockRect: { right: 320, width: 256 } }, true],
      [319, { onServerPage: true, sidebarShown: true, dockRect: null }, true], // no area registered: 4rem + 16rem
      [320, { onServerPage: true, sidebarShown: true, dockRect: null }, false],
      [400, { onServerPage: true, sidebarShown: true, dockRect: { right: 480, width: 416 } }, true],
      [100, { onServerPage: true, sidebarShown: false, dockRect: { right: 320, width: 256 } }, false],
      [100, { onServerPage: false, sidebarShown: true, dockRect: null }, false],
      [100, { onServerPage: true, sidebarShown: true, dockRect: { right: 0, width: 0 } }, false],
    ];
    const got = await page.evaluate(async (cases) => {
      const { overDock } = await import('/src/voice/dock.ts');
      return cases.map(([x, place]) => overDock(x, place));
    }, cases);
    assert.deepEqual(got, cases.map((c) => c[2]));
  });

  test('a join docks the panel in the column; the count includes the user; mute, settings and navigation', async () => {
    await join(a);
    await dockedPanel().getByText('Sesli Bağlı').waitFor();
    assert.equal(await dockedPanel().getByTestId('voice-count').textContent(), '1');

    await button('Katılımcılar').click();
    assert.equal(await popup().getByTestId('voice-popup-title').textContent(), 'Seste (1)');
    // The keyboard goes into the pop-up, and back to its button when it closes.
    assert.equal(await popup().evaluate((e) => e.contains(document.activeElement)), true, 'focus in the pop-up');
    await popup().getByText('Kanalda tek başınasın.').waitFor();
    assert.equal((await popup().getByTestId('voice-self').textContent()).trim(), 'Ayla (sen)');

    // Speech detection: off shows the note and dims the slider; the slider sets the value.
    await popup().getByRole('button', { name: 'Konuşma algılama ayarları' }).click();
    const slider = popup().getByRole('slider', { name: 'Konuşma algılama agresifliği' });
    await popup().getByLabel('Konuşma algılama', { exact: true }).uncheck();
    await until((s) => s.vad.enabled === false, 'detection off');
    await popup().getByText('Kapalı: eleme yapılmaz, sessizlik dışındaki her seste halka yanar.').waitFor();
    assert.equal(await slider.isDisabled(), true);
    await popup().getByLabel('Konuşma algılama', { exact: true }).check();
    await until((s) => s.vad.enabled === true, 'detection on');
    await slider.focus();
    await page.keyboard.press('End');
    await until((s) => s.vad.aggressiveness === 100, 'aggressiveness 100');
    assert.equal(await popup().getByTestId('voice-vad-value').textContent(), '100');
    await page.keyboard.press('Home');
    await until((s) => s.vad.aggressiveness === 0, 'aggressiveness 0');
    await page.keyboard.press('Escape');
    await popup().waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Katılımcılar', 'focus back on the button');
    await a.control.call('setVadAggressiveness', { value: 12 });

    // Muted: the docked toggle reads "Aç" and the own ring turns red.
    await dockedPanel().getByRole('button', { name: 'Sustur' }).click();
    await until((s) => s.muted, 'muted');
    await dockedPanel().getByRole('button', { name: 'Aç' }).waitFor();
    await button('Katılımcılar').click();
    await popup().locator('[data-testid="voice-self"] img[data-ring="muted"]').waitFor();
    await page.keyboard.press('Escape');
    await dockedPanel().getByRole('button', { name: 'Aç' }).click();
    await until((s) => !s.muted, 'unmuted');

    // Away from the server page it floats; its channel button leads back, where it docks again.
    await button('Ana sayfa').click();
    await floatingPanel().waitFor();
    assert.equal(await button('Kenar çubuğuna sabitle').count(), 0);
    await floatingPanel().getByRole('button', { name: 'Sesli Sunucu · General' }).click();
    await page.waitForFunction((path) => document.querySelector('[data-testid="path"]').textContent === path, `/server/${serverId}`);
    await dockedPanel().waitFor();
  });

  test('a dropped panel docks one pixel inside the zone and floats one pixel outside', async () => {
    await dockedPanel().getByRole('button', { name: 'Kenar çubuğundan çıkar' }).click();
    await until((s) => s.isDetached, 'detached');
    await floatingPanel().waitFor();

    // Over the zone, then out by one pixel, and dropped there.
    const first = await dragPanel(319);
    await until((s) => s.isDragOverSidebar, 'over the docking zone at 319');
    await page.locator('[data-voice-dock][data-drag-over="true"]').waitFor();
    await first.moveTo(320);
    await until((s) => !s.isDragOverSidebar, 'off the docking zone at 320');
    await first.release();
    // A plain press and release on the panel over the zone is no drop either.
    const icon = await floatingPanel().getByTestId('voice-self-ring').boundingBox();
    assert.ok(icon.x + icon.width / 2 < 320, `the icon is over the zone (${icon.x})`);
    await page.mouse.click(icon.x + icon.width / 2, icon.y + icon.height / 2);
    await settled();
    assert.equal(a.control.state.isDetached, true, 'dropped at 320 and clicked over the zone, it still floats');
    await floatingPanel().waitFor();

    const second = await dragPanel(319);
    await until((s) => s.isDragOverSidebar, 'over the docking zone at 319');
    await second.release();
    await until((s) => !s.isDetached && !s.isDragOverSidebar, 'docked by the drop at 319');
    await dockedPanel().waitFor();
  });

  test('hiding the channel column makes a docked panel float, kept inside the window', async () => {
    await button('Kanal sütununu gizle').click();
    await until((s) => !s.showSidebar && s.isDetached, 'floating without the column');
    await floatingPanel().waitFor();
    assert.equal(await button('Kenar çubuğuna sabitle').count(), 0, 'no docking without a column');

    // Dragged past the right edge and let go, it settles inside the window.
    const drag = await dragPanel(1279);
    await drag.moveTo(1600);
    await drag.release();
    await untilInside('after a drop past the edge');
    assert.equal(a.control.state.isDetached, true);
    // Up in the corner, it stays inside a window that shrinks.
    const corner = await dragPanel(1279, 0);
    await corner.release();
    await page.setViewportSize({ width: 900, height: 560 });
    await untilInside('in a smaller window');
    await page.setViewportSize({ width: 1280, height: 800 });

    await button('Kanal sütununu göster').click();
    await button('Kenar çubuğuna sabitle').click();
    await until((s) => s.showSidebar && !s.isDetached, 'docked again');
    await dockedPanel().waitFor();
  });

  test('sharing while docked previews in the screen area; floating, in the panel at 560 × 315', async () => {
    await dockedPanel().getByRole('button', { name: 'Paylaş' }).click();
    await until((s) => s.isScreenSharing, 'sharing');
    const theater = page.getByTestId('voice-theater');
    await page.locator('[data-testid="voice-theater"][data-expanded="true"]').waitFor();
    await theater.getByText('Senin ekranın · önizleme').waitFor();
    await page.waitForFunction(() => {
      const v = document.querySelector('[data-testid="voice-theater"] video');
      return v?.muted && v.videoWidth > 0;
    });
    assert.equal(await page.getByTestId('voice-video-box').count(), 0, 'no video box while docked');

    // Collapsed, the bar offers it back; the video stays in place.
    const video = await theater.locator('video').elementHandle();
    await button('Ekranı Gizle').click();
    await until((s) => !s.isTheaterExpanded, 'collapsed');
    await page.getByTestId('voice-screen-bar').getByText('Yayını izlemek için genişletin').waitFor();
    assert.equal(await video.evaluate((v) => v.isConnected), true);
    await button('Göster').click();
    await until((s) => s.isTheaterExpanded, 'expanded');

    // Floating, the preview moves into the panel's box at its first size.
    await dockedPanel().getByRole('button', { name: 'Kenar çubuğundan çıkar' }).click();
    const box = page.getByTestId('voice-video-box');
    await box.getByText('Senin ekranın · önizleme').waitFor();
    assert.equal(await theater.count(), 0);
    const size = await box.boundingBox();
    assert.deepEqual([size.width, size.height], [560, 315]);

    // Moved up and its box made as tall as allowed, the panel stays inside the window; in a
    // window too small for the box, the box shrinks to fit.
    const up = await dragPanel(640, 420);
    await up.release();
    const handle = await box.getByRole('button', { name: 'Boyutlandır (sol üstten çek)' }).boundingBox();
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page.mouse.down();
    await page.mouse.move(handle.x - 40, 1, { steps: 6 });
    await page.mouse.up();
    assert.ok((await box.boundingBox()).height > 315, 'the box grew');
    await untilInside('with its box grown');
    await page.setViewportSize({ width: 600, height: 500 });
    await untilInside('in a window smaller than its box');
    const small = await box.boundingBox();
    assert.ok(small.width <= 540 && small.height <= 400, `the box fits: ${small.width} × ${small.height}`);
    await page.setViewportSize({ width: 1280, height: 800 });

    await button('Önizlemeyi gizle').click();
    await until((s) => !s.showSelfPreview, 'preview hidden');
    await box.waitFor({ state: 'detached' });
    await button('Kenar çubuğuna sabitle').click();
    await page.getByTestId('voice-screen-bar').getByText('Ekran önizlemesi kapalı').waitFor();
    await button('Göster').click();
    await until((s) => s.showSelfPreview && s.isTheaterExpanded, 'preview back, expanded');
    await page.locator('[data-testid="voice-theater"][data-expanded="true"]').waitFor();

    await dockedPanel().getByRole('button', { name: 'Paylaş' }).click();
    await until((s) => !s.isScreenSharing, 'sharing stopped');
    await theater.waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('voice-screen-bar').count(), 0);
  });

  test('"Ayrıl" while the microphone is still being asked for ends the join', async () => {
    await dockedPanel().getByRole('button', { name: 'Ayrıl' }).click();
    await until((s) => !s.active, 'left');
    await panel().waitFor({ state: 'detached' });

    // The browser holds the microphone back until the test lets it go.
    await page.evaluate(() => {
      const devices = navigator.mediaDevices;
      const real = devices.getUserMedia.bind(devices);
      window.heldMicrophone = { real, stream: null, release: null };
      devices.getUserMedia = (c) =>
        new Promise((ok, fail) => {
          window.heldMicrophone.release = () => real(c).then((s) => ok((window.heldMicrophone.stream = s)), fail);
        });
    });
    const joining = join(a);
    await until((s) => s.connecting, 'connecting');
    await panel().getByText('Bağlanıyor...').waitFor();
    await page.waitForFunction(() => window.heldMicrophone.release !== null);
    await button('Ayrıl').click();
    await until((s) => !s.connecting && !s.active, 'the join ended');
    await panel().waitFor({ state: 'detached' });
    assert.equal((await joining)['@type'], 'ok');

    // The late microphone is stopped and brings neither the session nor the panel back.
    await page.evaluate(() => window.heldMicrophone.release());
    await page.waitForFunction(() => window.heldMicrophone.stream?.getTracks().every((t) => t.readyState === 'ended'));
    assert.equal(a.control.state.active ?? null, null);
    assert.equal(a.control.state.connecting, false);
    assert.equal(await panel().count(), 0);
    await page.evaluate(() => (navigator.mediaDevices.getUserMedia = window.heldMicrophone.real));
  });

  test('a drag that ends without a release the page sees neither docks nor keeps the outline', async () => {
    await join(a);
    await dockedPanel().getByRole('button', { name: 'Kenar çubuğundan çıkar' }).click();
    await until((s) => s.isDetached, 'detached');
    const outlined = () => page.locator('[data-voice-dock][data-drag-over="true"]');
    await page.evaluate(() => window.addEventListener('pointerdown', (e) => (window.pressedBy = e.pointerId), true));
    const cdp = await page.context().newCDPSession(page);

    // A release let go outside the window never comes; what comes instead ends the drag as it
    // is, and the release that follows is no drop. [what, a way the page learns of it]
    const lost = [
      ['a move with no button held', () => cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: 200, y: 300, button: 'none', buttons: 0 })],
      ['the window losing focus', () => page.evaluate(() => window.dispatchEvent(new FocusEvent('blur')))],
      ['a cancelled pointer', () => page.evaluate(() => window.dispatchEvent(new PointerEvent('pointercancel', { pointerId: window.pressedBy })))],
      ['a lost capture', () => page.evaluate(() => window.dispatchEvent(new PointerEvent('lostpointercapture', { pointerId: window.pressedBy })))],
    ];
    for (const [what, lose] of lost) {
      const drag = await dragPanel(200);
      await until((s) => s.isDragOverSidebar, `over the docking zone before ${what}`);
      await outlined().waitFor();
      await lose();
      await until((s) => !s.isDragOverSidebar, `the outline gone after ${what}`);
      await outlined().waitFor({ state: 'detached' });
      await drag.release();
      await settled();
      assert.equal(a.control.state.isDetached, true, `still floating after ${what}`);
      await untilInside(`after ${what}`);
    }

    // The panel goes while it is dragged over the zone: the outline goes with it.
    const drag = await dragPanel(200);
    await until((s) => s.isDragOverSidebar, 'over the docking zone');
    await a.control.call('leaveVoice');
    await panel().waitFor({ state: 'detached' });
    await until((s) => !s.isDragOverSidebar, 'the outline gone with the panel');
    await outlined().waitFor({ state: 'detached' });
    await drag.release();
    await a.control.call('setVoiceFlags', { isDetached: false });
    await until((s) => !s.isDetached, 'docking for the next call');
  });
});

describe('the voice panel with a second participant', () => {
  let b, row, bOnA;

  before(async () => {
    b = await startParticipant(server, browser, 'Berk');
    people.push(b);
    assert.equal((await b.control.call('joinServer', { serverId }))['@type'], 'joinedServer');
    assert.equal((await join(a))['@type'], 'ok');
    assert.equal((await join(b))['@type'], 'ok');
    const found = await until((s) => s.participants.find((p) => p.userId === b.account.id && p.connection === 'connected'), 'Berk connected');
    bOnA = found.socketId;
    row = () => popup().locator(`[data-testid="voice-participant"][data-user-id="${b.account.id}"]`);
  });

  test('speaking marks follow the fake tone and the mute', async () => {
    await page.waitForFunction(() => document.querySelector('[data-voice-dock] [data-testid="voice-count"]')?.textContent === '2');
    await button('Katılımcılar').click();
    assert.equal(await popup().getByTestId('voice-popup-title').textContent(), 'Seste (2)');
    assert.equal(await popup().getByText('Kanalda tek başınasın.').count(), 0);
    await row().getByText('Berk', { exact: true }).waitFor();

    // Both fake microphones beep: Berk's row and Ayla's own ring light up.
    await row().locator('img[data-ring="speaking"]').waitFor();
    await page.locator('[data-testid="voice-self-ring"][data-speaking="true"]').waitFor();
    // Muted, Berk goes quiet and shows the muted mark; unmuted, his ring lights again.
    await b.control.call('toggleMute');
    await row().getByLabel('Susturuldu').waitFor();
    await row().locator('img[data-ring="idle"]').waitFor();
    await until((s) => !s.speaking[bOnA], 'Berk quiet');
    await b.control.call('toggleMute');
    await row().getByLabel('Susturuldu').waitFor({ state: 'detached' });
    await row().locator('img[data-ring="speaking"]').waitFor();
  });

  test('volume 0 shows "Sesini aç", which restores 100 %', async () => {
    const slider = row().getByRole('slider', { name: 'Berk ses seviyesi' });
    assert.equal(await slider.inputValue(), '100');
    await slider.focus();
    await page.keyboard.press('End');
    await until((s) => s.volumes[b.account.id] === 2, 'Berk at 200 %');
    assert.equal(await row().getByTestId('voice-volume-value').textContent(), '%200');
    await page.keyboard.press('Home');
    await until((s) => s.volumes[b.account.id] === 0, 'Berk at 0 %');
    await row().getByRole('button', { name: 'Sesini aç' }).click();
    await until((s) => s.volumes[b.account.id] === 1, 'Berk back at 100 %');
    await row().getByRole('button', { name: 'Sesini kapat' }).waitFor();
    assert.equal(await slider.inputValue(), '100');
    assert.equal(await row().getByTestId('voice-volume-value').textContent(), '%100');
  });

  test('a watched screen keeps playing with the screen area collapsed', async () => {
    assert.equal((await b.control.call('startScreenShare'))['@type'], 'ok');
    await until((s) => s.sharingSocketIds.includes(bOnA), 'Berk shares');
    await row().getByRole('button', { name: 'Ekranı izle' }).click();
    await until((s) => s.watchingSocketId === bOnA && s.receivingScreen, 'watching Berk');
    const theater = page.getByTestId('voice-theater');
    await theater.getByText('Berk · ekran paylaşımı').waitFor();
    const video = await theater.locator('video').elementHandle();
    await page.waitForFunction((v) => !v.muted && v.videoWidth > 0 && !v.paused, video);

    await button('Ekranı Gizle').click();
    await until((s) => !s.isTheaterExpanded, 'collapsed');
    await page.getByTestId('voice-screen-bar').getByText('Yayını izlemek için genişletin').waitFor();
    // The same element, unmuted, goes on playing the watched stream.
    const at = await video.evaluate((v) => v.currentTime);
    await page.waitForFunction(([v, t]) => v.isConnected && !v.paused && !v.muted && v.srcObject?.active && v.currentTime > t, [video, at]);

    // Floating, the watched screen plays in the panel; "İzlemeyi durdur" ends it.
    await dockedPanel().getByRole('button', { name: 'Kenar çubuğundan çıkar' }).click();
    const box = page.getByTestId('voice-video-box');
    await box.getByText('Berk · ekran paylaşımı').waitFor();
    await page.waitForFunction(() => {
      const v = document.querySelector('[data-testid="voice-video-box"] video');
      return v && !v.muted && v.videoWidth > 0;
    });
    await floatingPanel().getByRole('button', { name: 'İzlemeyi durdur' }).click();
    await until((s) => !s.watchingSocketId, 'stopped watching');
    await box.waitFor({ state: 'detached' });
    assert.equal((await b.control.call('stopScreenShare'))['@type'], 'ok');
  });
});
