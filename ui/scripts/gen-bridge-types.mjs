// Generates src/bridge/api.gen.ts from the bridge schema: each domain's part
// (core/<domain>/<domain>_api.json), merged as the core merges them.
import { readFileSync, writeFileSync, existsSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const core = join(here, '../../core');
const out = join(here, '../src/bridge/api.gen.ts');

const schema = { functions: {}, types: {}, updates: {}, records: {} };
const parts = readdirSync(core).filter((d) => existsSync(join(core, d, `${d}_api.json`))).sort();
for (const domain of parts) {
  const part = JSON.parse(readFileSync(join(core, domain, `${domain}_api.json`), 'utf8'));
  for (const section of Object.keys(schema)) {
    for (const [name, value] of Object.entries(part[section] ?? {})) {
      if (schema[section][name]) throw new Error(`${name} is declared twice`);
      schema[section][name] = value;
    }
  }
}

const basic = { string: 'string', integer: 'number', number: 'number', boolean: 'boolean',
  object: 'Record<string, unknown>', any: 'unknown' };
const ident = (name) => name.charAt(0).toUpperCase() + name.slice(1);
const typeOf = (t) => {
  if (basic[t]) return basic[t];
  if (schema.records[t]) return ident(t);
  throw new Error(`unknown type ${t}`);
};

function fields(obj = {}) {
  return Object.entries(obj).map(([name, f]) => {
    const t = f.type === 'array' ? `${f.items ? typeOf(f.items) : 'unknown'}[]` : typeOf(f.type);
    return `  /** ${f.description} */\n  ${JSON.stringify(name)}${f.optional ? '?' : ''}: ${t};`;
  }).join('\n');
}

let ts = `// Generated from ${parts.map((d) => `core/${d}/${d}_api.json`).join(', ')} by scripts/gen-bridge-types.mjs. Do not edit.\n\n`;
for (const [name, r] of Object.entries(schema.records)) {
  const open = r.open ? '\n  [key: string]: unknown;' : '';
  ts += `/** ${r.description} */\nexport interface ${ident(name)} {\n${fields(r.fields)}${open}\n}\n\n`;
}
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
