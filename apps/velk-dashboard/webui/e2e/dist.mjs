// Where the web UI build lies: CTest names it; run by hand, the test tree's.
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('..', import.meta.url));

export const webuiDist =
  process.env.VELK_WEBUI_DIST ?? join(root, '../../../build-test/apps/velk-dashboard/webui/dist');
