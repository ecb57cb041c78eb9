// Generates src/bridge/api.gen.ts from the bridge schema (core/bridge/api.json), the one
// description of every operation the core offers.
import { readFileSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const schema = JSON.parse(readFileSync(join(here, '../../core/bridge/api.json'), 'utf8'));
const out = join(here, '../src/bridge/api.gen.ts');

const tsType = { string: 'string', integer: 'number', number: 'number', boolean: 'boolean',
  object: 'Record<string, unknown>', array: 'unknown[]', any: 'unknown' };
const ident = (name) => name.charAt(0).toUpperCase() + name.slice(1);

function fields(obj = {}) {
  return Object.entries(obj).map(([name, f]) => {
    if (!tsType[f.type]) throw new Error(`${name}: unknown type ${f.type}`);
    return `  /** ${f.description} */\n  ${JSON.stringify(name)}${f.optional ? '?' : ''}: ${tsType[f.type]};`;
  }).join('\n');
}

let ts = '// Generated from core/bridge/api.json by scripts/gen-bridge-types.mjs. Do not edit.\n\n';
for (const [name, t] of Object.entries(schema.types)) {
  ts += `/** ${t.description} */\nexport interface ${ident(name)} {\n  '@type': ${JSON.stringify(name)};\n${fields(t.fields)}\n}\n\n`;
}
for (const [name, u] of Object.entries(schema.updates)) {
  ts += `/** ${u.description} */\nexport interface ${ident(name)} {\n  '@type': ${JSON.stringify(name)};\n${fields(u.fields)}\n}\n\n`;
}
ts += 'export interface Functions {\n';
for (const [name, f] of Object.entries(schema.functions)) {
  ts += `  /** ${f.description} */\n  ${JSON.stringify(name)}: {\n    args: {\n${fields(f.args).replace(/^/gm, '    ')}\n    };\n    result: ${ident(f.result)};\n  };\n`;
}
ts += '}\n\n';
const updates = Object.keys(schema.updates).map(ident);
ts += `export type Update = ${updates.length ? updates.join(' | ') : 'never'};\n`;
ts += `export const functionNames = ${JSON.stringify(Object.keys(schema.functions))} as const;\n`;

if (!existsSync(out) || readFileSync(out, 'utf8') !== ts) writeFileSync(out, ts);
