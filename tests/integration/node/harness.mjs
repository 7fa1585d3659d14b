// What every SDK script shares: the gateway the ctest runner started and
// what it created there, and a small step runner that reports each step
// and sets the exit status.
//
// The runner (tests/integration/node_sdk_runner.cpp) starts one gateway,
// one fake OpenAI-compatible vendor and one fake Bedrock Runtime per
// script, creates an LLM on each, an app linked to both and an API token
// of the app, and exports:
//   PONTREL_SETUP        path of a JSON file: "gateway_url"
//                        ("http://127.0.0.1:<port>"), "app_token", "llm_slug",
//                        "model" (a model the LLM allows), "llm_id", "app_id",
//                        "vendor_url", "admin_token", and for the Bedrock LLM
//                        "bedrock_slug", "bedrock_model", "bedrock_llm_id", and for
//                        the tool on the fake OpenAPI tool server linked to the
//                        app "tool_slug", "tool_name", "tool_server_url"
//   PONTREL_GATEWAY_URL, PONTREL_APP_TOKEN, PONTREL_LLM_SLUG, PONTREL_MODEL
//                        the same values, for a quick look by hand

import { readFileSync } from 'node:fs';

export function setup() {
  const path = process.env.PONTREL_SETUP;
  if (!path) throw new Error('PONTREL_SETUP is not set: run this script through ctest');
  return JSON.parse(readFileSync(path, 'utf8'));
}

export function enabled(flag) {
  return process.env[flag] === '1';
}

const results = [];

// Runs `fn` as one named step; a failure is reported and the next step
// still runs.
export async function step(name, fn) {
  const started = Date.now();
  try {
    await fn();
    results.push({ name, ok: true });
    console.log(`ok - ${name} (${Date.now() - started} ms)`);
  } catch (err) {
    results.push({ name, ok: false });
    console.log(`not ok - ${name}`);
    console.log(`  ${String(err && err.stack ? err.stack : err).replace(/\n/g, '\n  ')}`);
    if (err && err.status !== undefined) console.log(`  status: ${err.status}`);
    if (err && err.error !== undefined) console.log(`  body: ${JSON.stringify(err.error)}`);
  }
}

export function skip(name, why) {
  console.log(`skip - ${name}: ${why}`);
}

// Call last: exit status 1 when a step failed or none ran.
export function finish() {
  const failed = results.filter((r) => !r.ok).length;
  console.log(`${results.length - failed}/${results.length} steps passed`);
  process.exitCode = failed > 0 || results.length === 0 ? 1 : 0;
}
