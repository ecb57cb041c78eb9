// Serves the page's sources with Vite's dev server, so single widgets can be drawn on
// test-support/widgets.html without the rest of the application.
import { fileURLToPath } from 'node:url';

export async function startWidgets() {
  const { createServer } = await import('vite');
  const root = fileURLToPath(new URL('..', import.meta.url));
  const server = await createServer({
    root,
    configFile: `${root}/vite.config.ts`,
    logLevel: 'error',
    server: { port: 0, strictPort: false, host: '127.0.0.1', hmr: false },
  });
  await server.listen();
  const { port } = server.httpServer.address();
  return { url: (query = '') => `http://127.0.0.1:${port}/test-support/widgets.html${query}`, close: () => server.close() };
}
