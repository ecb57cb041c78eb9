// Serves test-support/server-widgets.html from the sources with Vite's dev server, its /bridge
// socket passed on to a running `corvel --serve` — the real core — with that run's token and
// the core's own origin (the core refuses sockets from any other).
import { fileURLToPath } from 'node:url';

export async function startServerWidgets(serve) {
  const { createLogger, createServer } = await import('vite');
  // A test closing its browser drops the page's socket mid-stream: not worth a line.
  const logger = createLogger('error');
  const logError = logger.error;
  logger.error = (msg, options) => {
    if (!/ECONNRESET|EPIPE/.test(`${msg} ${options?.error?.message ?? ''}`)) logError(msg, options);
  };
  const root = fileURLToPath(new URL('..', import.meta.url));
  const server = await createServer({
    root,
    configFile: `${root}/vite.config.ts`,
    customLogger: logger,
    server: {
      port: 0,
      strictPort: false,
      host: '127.0.0.1',
      hmr: false,
      proxy: {
        '/bridge': {
          target: serve.origin,
          ws: true,
          changeOrigin: true, // Host: the core compares the Origin's port with it
          rewriteWsOrigin: true,
          rewrite: () => `/bridge?token=${encodeURIComponent(serve.token)}`,
        },
      },
    },
  });
  await server.listen();
  const { port } = server.httpServer.address();
  const origin = `http://127.0.0.1:${port}`;
  return {
    origin,
    url: (params) => `${origin}/test-support/server-widgets.html?${new URLSearchParams(params)}`,
    close: () => server.close(),
  };
}
