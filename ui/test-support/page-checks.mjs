// Checks run in the page itself, shared by the Chromium suite and the desktop window smoke suite.

export const defaultImages = [
  ...Array.from({ length: 8 }, (_, i) => `/defaults/avatars/${i}.png`),
  ...Array.from({ length: 6 }, (_, i) => `/defaults/profile-banners/${i}.png`),
  ...Array.from({ length: 6 }, (_, i) => `/defaults/server-icons/${i}.png`),
  ...Array.from({ length: 6 }, (_, i) => `/defaults/server-banners/${i}.png`),
  '/corvel-logo.jpg',
];

// An expression that loads every default image and yields those the engine could not decode.
export function undecodedImagesExpression(paths = defaultImages) {
  return `Promise.all(${JSON.stringify(paths)}.map((src) => new Promise((done) => {
    const img = new Image();
    img.onload = () => done(img.naturalWidth > 0 ? null : src);
    img.onerror = () => done(src);
    img.src = src;
  }))).then((r) => r.filter(Boolean))`;
}

export const tokensExpression = `(() => {
  const s = getComputedStyle(document.documentElement);
  return Object.fromEntries(['--primary-bg','--secondary-bg','--tertiary-bg','--quaternary-bg','--primary-text',
    '--secondary-text','--tertiary-text','--quaternary-text','--primary-border','--secondary-border','--tertiary-border']
    .map((k) => [k, s.getPropertyValue(k).trim()]));
})()`;

export const expectedTokens = {
  '--primary-bg': '#222831', '--secondary-bg': '#393e46', '--tertiary-bg': '#ffbc1f', '--quaternary-bg': '#fff3a1',
  '--primary-text': '#bbb', '--secondary-text': '#ddd', '--tertiary-text': '#222831', '--quaternary-text': '#ffbc1f',
  '--primary-border': '#393e46', '--secondary-border': '#222831', '--tertiary-border': '#ffbc1f',
};
