// The official OpenAI client against the gateway: a chat completion whole
// and streamed, through the vendor pass-through base URL and through the
// unified base URL, and the unified model list.

import assert from 'node:assert/strict';
import OpenAI from 'openai';

import { enabled, finish, setup, skip, step } from './harness.mjs';

const s = setup();
const kReply = 'Hello from the fake vendor.';
const messages = [{ role: 'user', content: 'Say hello.' }];

function client(baseURL) {
  return new OpenAI({ baseURL, apiKey: s.app_token, maxRetries: 0, timeout: 20000 });
}

async function chatWhole(c, model, wantModel) {
  const answer = await c.chat.completions.create({ model, messages });
  assert.equal(answer.choices.length, 1);
  assert.equal(answer.choices[0].message.role, 'assistant');
  assert.equal(answer.choices[0].message.content, kReply);
  assert.equal(answer.choices[0].finish_reason, 'stop');
  assert.equal(answer.model, wantModel);
  assert.ok(answer.usage.total_tokens > 0, `usage ${JSON.stringify(answer.usage)}`);
}

async function chatStreamed(c, model) {
  const stream = await c.chat.completions.create({
    model,
    messages,
    stream: true,
    stream_options: { include_usage: true },
  });
  let text = '';
  let chunks = 0;
  let finishReason = null;
  let usage = null;
  for await (const chunk of stream) {
    chunks += 1;
    for (const choice of chunk.choices) {
      text += choice.delta?.content ?? '';
      if (choice.finish_reason) finishReason = choice.finish_reason;
    }
    if (chunk.usage) usage = chunk.usage;
  }
  assert.ok(chunks > 1, `one chunk only: ${chunks}`);
  assert.equal(text, kReply);
  assert.equal(finishReason, 'stop');
  assert.ok(usage && usage.total_tokens > 0, `usage ${JSON.stringify(usage)}`);
}

const passThrough = client(`${s.gateway_url}/llm/call/${s.llm_slug}/v1`);
await step('pass-through: chat completion', () => chatWhole(passThrough, s.model, s.model));
await step('pass-through: streamed chat completion', () => chatStreamed(passThrough, s.model));

const unified = client(`${s.gateway_url}/v1`);
const unifiedModel = `${s.llm_slug}/${s.model}`;
await step('unified: model list', async () => {
  const ids = [];
  for await (const model of unified.models.list()) ids.push(model.id);
  assert.ok(ids.includes(unifiedModel), `${unifiedModel} not in ${JSON.stringify(ids)}`);
});
await step('unified: a model without its route slug is refused', async () => {
  await assert.rejects(unified.chat.completions.create({ model: s.model, messages }), (err) => {
    assert.equal(err.status, 400);
    assert.match(err.message, /must be in '<vendor>\/<model>' format/);
    return true;
  });
});
if (enabled('PONTREL_TEST_UNIFIED_CHAT')) {
  await step('unified: chat completion', () => chatWhole(unified, unifiedModel, s.model));
  await step('unified: streamed chat completion', () => chatStreamed(unified, unifiedModel));
  // A Bedrock LLM is called directly with Converse, answered in OpenAI's shapes.
  const bedrockModel = `${s.bedrock_slug}/${s.bedrock_model}`;
  const bedrockReply = 'Hello from fake Bedrock.';
  await step('unified: chat completion on Bedrock', async () => {
    const answer = await unified.chat.completions.create({ model: bedrockModel, messages });
    assert.equal(answer.choices[0].message.content, bedrockReply);
    assert.equal(answer.choices[0].finish_reason, 'stop');
    assert.equal(answer.usage.total_tokens, 14);
  });
  await step('unified: streamed chat completion on Bedrock', async () => {
    const stream = await unified.chat.completions.create({ model: bedrockModel, messages, stream: true });
    let text = '';
    let finishReason = null;
    for await (const chunk of stream) {
      for (const choice of chunk.choices) {
        text += choice.delta?.content ?? '';
        if (choice.finish_reason) finishReason = choice.finish_reason;
      }
    }
    assert.equal(text, bedrockReply);
    assert.equal(finishReason, 'stop');
  });
} else {
  skip('unified: chat completions', 'PONTREL_TEST_UNIFIED_CHAT is not 1');
}

finish();
