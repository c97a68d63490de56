// Runs one part of the page's tests and prints a plain summary line for CI:
//   ui: N passed, N failed
// node scripts/run-tests.mjs typecheck|unit|e2e
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = join(dirname(fileURLToPath(import.meta.url)), '..');
const bin = (name) => join(ui, 'node_modules', '.bin', name);
const suite = process.argv[2];
const SKIP = 77;

function summary(passed, failed) {
  console.log(`ui: ${passed} passed, ${failed} failed`);
}

if (suite === 'typecheck') {
  const r = spawnSync(bin('tsc'), ['--noEmit', '-p', ui], { cwd: ui, stdio: 'inherit' });
  summary(r.status === 0 ? 1 : 0, r.status === 0 ? 0 : 1);
  process.exit(r.status === 0 ? 0 : 1);
}

if (suite !== 'unit' && suite !== 'e2e') {
  console.error('usage: run-tests.mjs typecheck|unit|e2e');
  process.exit(2);
}

if (suite === 'e2e') {
  const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';
  if (!existsSync(chromium)) {
    console.log(`ui e2e skipped: Chromium not found at ${chromium}`);
    process.exit(SKIP);
  }
  if (!existsSync(join(ui, 'dist', 'index.html'))) {
    console.error('ui e2e: the page is not built (build the ui_dist target first)');
    summary(0, 1);
    process.exit(1);
  }
}

const dir = mkdtempSync(join(tmpdir(), `talvo-ui-${suite}-${process.pid}-`));
const report = join(dir, 'report.json');
// process.exit ends the process at once, without running a `finally`: the
// folder goes before it.
let code = 1;
try {
  const config = suite === 'e2e' ? 'vitest.e2e.config.ts' : 'vitest.config.ts';
  const r = spawnSync(
    bin('vitest'),
    ['run', '-c', config, '--reporter=default', '--reporter=json', `--outputFile.json=${report}`],
    { cwd: ui, stdio: 'inherit', env: { ...process.env, FORCE_COLOR: '0' } },
  );
  let passed = 0;
  let failed = 0;
  if (existsSync(report)) {
    const json = JSON.parse(readFileSync(report, 'utf8'));
    passed = json.numPassedTests ?? 0;
    // a test file that could not even load counts as one failure
    const broken = (json.testResults ?? []).filter((f) => f.status === 'failed' && !(f.assertionResults ?? []).length).length;
    failed = (json.numFailedTests ?? 0) + broken;
  } else {
    failed = 1;
  }
  summary(passed, failed);
  code = r.status === 0 && failed === 0 ? 0 : 1;
} finally {
  rmSync(dir, { recursive: true, force: true });
}
process.exit(code);
