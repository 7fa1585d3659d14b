// The official Anthropic client against the gateway's Anthropic Messages
// route for a Bedrock LLM: a message whole and streamed, answered by the
// fake Bedrock Runtime behind the gateway.

import assert from 'node:assert/strict';
import Anthropic from '@anthropic-ai/sdk';

import { finish, setup, step } from './harness.mjs';

const s = setup();
const kReply = 'Hello from fake Bedrock.';
const request = {
  model: s.bedrock_model,
  max_tokens: 64,
  system: 'Answer briefly.',
  messages: [{ role: 'user', content: 'Say hello.' }],
};

const client = new Anthropic({
  baseURL: `${s.gateway_url}/anthropic/${s.bedrock_slug}`,
  apiKey: s.app_token,
  maxRetries: 0,
  timeout: 20000,
});

await step('anthropic: message', async () => {
  const message = await client.messages.create(request);
  assert.equal(message.type, 'message');
  assert.equal(message.role, 'assistant');
  assert.equal(message.model, s.bedrock_model);
  assert.equal(message.content.length, 1);
  assert.equal(message.content[0].type, 'text');
  assert.equal(message.content[0].text, kReply);
  assert.equal(message.stop_reason, 'end_turn');
  assert.equal(message.usage.input_tokens, 9);
  assert.equal(message.usage.output_tokens, 5);
});

await step('anthropic: streamed message', async () => {
  const stream = client.messages.stream(request);
  const deltas = [];
  stream.on('text', (text) => deltas.push(text));
  const message = await stream.finalMessage();
  assert.ok(deltas.length > 1, `one delta only: ${JSON.stringify(deltas)}`);
  assert.equal(deltas.join(''), kReply);
  assert.equal(message.content[0].text, kReply);
  assert.equal(message.stop_reason, 'end_turn');
  assert.equal(message.usage.output_tokens, 5);
});

await step('anthropic: a key the gateway does not know is refused', async () => {
  const other = new Anthropic({
    baseURL: `${s.gateway_url}/anthropic/${s.bedrock_slug}`,
    apiKey: 'not-a-token',
    maxRetries: 0,
    timeout: 20000,
  });
  await assert.rejects(other.messages.create(request), (err) => {
    assert.equal(err.status, 401);
    return true;
  });
});

finish();
