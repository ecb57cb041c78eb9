// The new user's first steps in a Chromium page on `corvel --serve`, through the screens only,
// shared by the browser walk and the desktop window walk (where the other user is a page).
import assert from 'node:assert/strict';
import { linkFromOutbox } from './stack.mjs';

// Waits for every start to settle, then fails with the first that failed: the caller's `after`
// finds every part that did start and ends it.
export async function allStarted(starts) {
  const failed = (await Promise.allSettled(starts)).find((r) => r.status === 'rejected');
  if (failed) throw failed.reason;
}

export const toast = (page, text) => page.getByRole('status').filter({ hasText: text }).first().waitFor({ timeout: 15000 });
export const sidebar = (page, label) => page.getByTestId('sidebar').getByRole('button', { name: label, exact: true }).click();
export const message = (page, text) => page.getByTestId('message').filter({ hasText: text }).first();

export async function send(page, text) {
  const composer = page.getByRole('textbox', { name: 'Mesaj' });
  await composer.fill(text);
  await composer.press('Enter');
}

// Text of the open screen that starts under the fixed sidebar, where the user cannot see it
// (none when the screen has no sidebar).
export const underSidebarExpression = `(() => {
  const sidebar = document.querySelector('[data-testid="sidebar"]');
  if (!sidebar) return [];
  const edge = sidebar.getBoundingClientRect().right;
  return [...document.querySelectorAll('[data-screen] *')].filter((e) => {
    const b = e.getBoundingClientRect();
    return b.width > 0 && b.height > 0 && b.right > 0 && b.left < edge - 0.5 && getComputedStyle(e).visibility !== 'hidden' &&
      [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
  }).map((e) => e.textContent.trim().slice(0, 40));
})()`;

// The contrast ratio (WCAG) of each element matching `selector` that shows text: its colour
// against the first solid background behind it. [text, ratio] pairs.
export const contrastExpression = (selector) => `(() => {
  const rgb = (c) => c.match(/[\\d.]+/g).map(Number);
  const lum = (c) => {
    const [r, g, b] = rgb(c).slice(0, 3).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const behind = (e) => {
    for (let n = e; n; n = n.parentElement) {
      const c = getComputedStyle(n).backgroundColor;
      if (rgb(c)[3] !== 0) return c;
    }
    return 'rgb(255, 255, 255)';
  };
  return [...document.querySelectorAll(${JSON.stringify(selector)})].filter((e) => e.textContent.trim()).map((e) => {
    const [a, b] = [lum(getComputedStyle(e).color), lum(behind(e))].sort((x, y) => y - x);
    return [e.textContent.trim(), Math.round(((a + 0.05) / (b + 0.05)) * 10) / 10];
  });
})()`;

// `shot(page, screen)` is called on each screen passed, or nothing when absent.
const none = async () => {};

// The mail's link opened in a browser of its own, as the system browser would: it must land on
// `site`, the app's loopback address, which takes it over.
export async function openMailLink(mailBrowser, dataDir, email, site, shot = none) {
  const context = await mailBrowser.newContext();
  try {
    const tab = await context.newPage();
    await tab.goto(await linkFromOutbox(dataDir, email));
    await tab.getByText("Corvel'e dönebilirsin").waitFor({ timeout: 15000 });
    assert.equal(new URL(tab.url()).origin, site, `the link for ${email} comes back to its own app`);
    await shot(tab, 'mail-link-browser');
  } finally {
    await context.close();
  }
}

// Sign-up form → mail link → the confirmed view → profile → Home. `who`: origin (the served
// page), site, email, name, surname, nickname.
export async function signUpAndMakeProfile(page, who, { mailBrowser, dataDir }, shot = none) {
  await page.goto(`${who.origin}/signin`);
  await page.locator('[data-screen="SignUp"]').waitFor({ timeout: 15000 });
  await page.getByLabel('Name', { exact: true }).fill(who.name);
  await page.getByLabel('Surname').fill(who.surname);
  await page.getByLabel('Birthdate').fill('1995-05-17');
  await page.getByLabel('Email').fill(who.email);
  await page.getByLabel('Password', { exact: true }).fill('secret-pass-1');
  await page.getByLabel('Confirm Password', { exact: true }).fill('secret-pass-1');
  await page.getByRole('checkbox').click();
  await shot(page, 'sign-up');
  await page.getByRole('button', { name: 'Create Account' }).click();
  await page.waitForURL((u) => u.pathname === '/login', { timeout: 15000 });
  await shot(page, 'sign-in-after-sign-up');

  await openMailLink(mailBrowser, dataDir, who.email, who.site, shot);
  await page.getByText('E-postan doğrulandı').waitFor({ timeout: 15000 });
  await page.getByText(who.email).waitFor();
  await shot(page, 'mail-link-confirmed');
  await page.getByRole('button', { name: "Corvel'e devam et" }).click();
  await page.locator('[data-screen="CreateProfile"]').waitFor({ timeout: 15000 });
  await page.getByPlaceholder('Enter your nickname').fill(who.nickname);
  await page.getByAltText('profile-2').click();
  await shot(page, 'create-profile');
  await page.getByRole('button', { name: 'Save' }).click();
  await toast(page, 'Profile created successfully!');
  await page.waitForURL((u) => u.pathname === '/', { timeout: 15000 });
  await page.locator('[data-screen="Home"]').waitFor({ timeout: 15000 });
}

// The 10-character friend code Home shows.
export async function friendCodeOnHome(page) {
  const code = (await page.getByTitle('Arkadaşlık kodunu kopyala').textContent()).trim();
  assert.match(code, /^[A-Z0-9]{10}$/);
  return code;
}

// The request from `nickname` reaches the bell live and is accepted there.
export async function acceptFromBell(page, nickname, shot = none) {
  const bell = page.getByRole('button', { name: 'Bildirimler' });
  await bell.locator('.badge').waitFor({ timeout: 15000 });
  await bell.click();
  const request = page.getByTestId('notification-item').filter({ hasText: nickname });
  await request.waitFor({ timeout: 15000 });
  await shot(page, 'notifications');
  await request.getByRole('button', { name: 'Kabul Et' }).click();
  await request.getByText('Kabul edildi').waitFor({ timeout: 15000 });
  await page.keyboard.press('Escape');
}

// Messages screen with the conversation with `nickname` open.
export async function openConversation(page, nickname) {
  await sidebar(page, 'Mesajlar');
  await page.locator('[data-screen="DirectMessaging"]').waitFor({ timeout: 15000 });
  await page.getByTestId('dm-row').filter({ hasText: nickname }).click({ timeout: 15000 });
  await page.locator('.conversation-header').getByText(nickname).waitFor({ timeout: 15000 });
}

// Discovery, searched by the server's name, then "Katıl": the server's page opens. The card
// must show `tag` when one is given.
export async function joinFromDiscovery(page, origin, { serverName, serverId, tag }, shot = none) {
  await sidebar(page, 'Sunucu Ara');
  await page.locator('[data-screen="SearchServer"]').waitFor({ timeout: 15000 });
  await page.getByPlaceholder('Sunucu adı veya ID ile ara...').fill(serverName.toLocaleLowerCase('tr-TR'));
  const card = page.locator(`[data-testid="server-card"][data-server-id="${serverId}"]`);
  await card.getByText('1 üye').waitFor({ timeout: 15000 });
  if (tag) await card.getByText(`#${tag}`, { exact: true }).waitFor();
  await shot(page, 'discovery');
  await card.getByRole('button', { name: 'Katıl' }).click();
  await toast(page, 'Sunucuya katıldın!');
  await page.waitForURL(`${origin}/server/${serverId}`);
}

export const openTextChannel = async (page) => {
  await page.locator('[data-testid="channel-row"][data-type="text"] .channel-open').first().click();
  await page.locator('.conversation-header').waitFor({ timeout: 15000 });
};

// Into the server's voice channel, connected.
export async function joinVoiceChannel(page) {
  await page.locator('[data-testid="channel-row"][data-type="voice"] .channel-open').first().click();
  await page.getByTestId('voice-status').getByText('Sesli Bağlı').waitFor({ timeout: 30000 });
}

// The call has `count` people, and the other's sound arrives loud enough to count as speech.
export async function hearsTheOther(page, count = 2) {
  await page.getByTestId('voice-count').getByText(String(count), { exact: true }).waitFor({ timeout: 30000 });
  await page.getByRole('button', { name: 'Katılımcılar' }).first().click();
  await page.locator('[data-testid="voice-participant"][data-speaking="true"]').waitFor({ timeout: 45000 });
}

export async function leaveVoice(page) {
  await page.keyboard.press('Escape');
  await page.getByTitle('Ayrıl').click();
  await page.getByTestId('voice-panel').waitFor({ state: 'detached', timeout: 15000 });
}
