// The official MCP client against the MCP server of a tool: it initialises,
// lists the tool's operations (in document order, with their flattened
// input schemas and annotations) and calls them, over the streamable HTTP
// transport and over the HTTP+SSE transport, with the app's API token.

import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { finish, setup, step } from './harness.mjs';

const s = setup();
const base = `${s.gateway_url}/tools/${s.tool_slug}/mcp`;
const auth = { Authorization: `Bearer ${s.app_token}` };

// What the tool's document and its list of available operations give.
const kTools = [
  {
    name: 'echoGet',
    description: 'echo a GET',
    properties: { id: { type: 'string', description: 'which item' }, q: { type: 'string' } },
    required: ['id'],
    annotations: { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: false },
  },
  {
    name: 'echoPost',
    description: 'echo a POST',
    properties: {
      id: { type: 'string', description: 'which item' },
      body_id: { type: 'number' },
      body_name: { type: 'string', description: "the pet's name" },
      body_tag: { type: 'string' },
    },
    required: ['body_name', 'id'],
    annotations: { readOnlyHint: false, destructiveHint: true, idempotentHint: false, openWorldHint: true },
  },
  {
    name: 'echoDelete',
    description: 'DELETE /echo/{id}',
    properties: { id: { type: 'string', description: 'which item' } },
    required: ['id'],
    annotations: { readOnlyHint: false, destructiveHint: false, idempotentHint: true, openWorldHint: true },
  },
  {
    name: 'plainText',
    description: 'GET /text',
    properties: {},
    required: undefined,
    annotations: { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: true },
  },
];

async function connected(transport) {
  const client = new Client({ name: 'pontrel-integration', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

async function exercise(client) {
  const info = client.getServerVersion();
  assert.equal(info.name, s.tool_name);
  assert.equal(info.version, '1.0.0');
  assert.ok(client.getServerCapabilities().tools, 'tools capability');

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), kTools.map((t) => t.name));
  for (const [i, want] of kTools.entries()) {
    const got = tools[i];
    assert.equal(got.description, want.description, want.name);
    assert.equal(got.inputSchema.type, 'object', want.name);
    assert.deepEqual(got.inputSchema.properties, want.properties, want.name);
    assert.deepEqual(got.inputSchema.required?.slice().sort(), want.required, want.name);
    assert.deepEqual(got.annotations, want.annotations, want.name);
  }

  // Flat arguments, a JSON number among them, become the path parameter
  // and the JSON body of the operation.
  const posted = await client.callTool({
    name: 'echoPost',
    arguments: { id: 'a/b', body_name: 'Rex', body_id: 7 },
  });
  assert.notEqual(posted.isError, true, JSON.stringify(posted));
  assert.equal(posted.content.length, 1);
  assert.equal(posted.content[0].type, 'text');
  const echo = JSON.parse(posted.content[0].text);
  assert.equal(echo.method, 'POST');
  assert.equal(echo.path, '/echo/a%2Fb');
  assert.deepEqual(JSON.parse(echo.body), { id: 7, name: 'Rex' });
  assert.equal(echo.headers.Authorization, undefined, "the gateway's credential stays home");

  const text = await client.callTool({ name: 'plainText', arguments: {} });
  assert.deepEqual(text.content, [{ type: 'text', text: 'hello <b>world</b>' }]);

  await assert.rejects(client.callTool({ name: 'echoPut', arguments: { id: '1' } }), /echoPut/);
}

await step('streamable HTTP: initialise, list, call', async () => {
  const transport = new StreamableHTTPClientTransport(new URL(base), { requestInit: { headers: auth } });
  const client = await connected(transport);
  try {
    assert.ok(transport.sessionId, 'the server gave a session');
    await exercise(client);
  } finally {
    await client.close();
  }
});

await step('HTTP+SSE: initialise, list, call', async () => {
  const transport = new SSEClientTransport(new URL(`${base}/sse`), {
    requestInit: { headers: auth },
    eventSourceInit: {
      fetch: (url, init) => fetch(url, { ...init, headers: { ...(init?.headers ?? {}), ...auth } }),
    },
  });
  const client = await connected(transport);
  try {
    await exercise(client);
  } finally {
    await client.close();
  }
});

await step('without the token the server is not reached', async () => {
  const transport = new StreamableHTTPClientTransport(new URL(base));
  const client = new Client({ name: 'anonymous', version: '1.0.0' });
  await assert.rejects(client.connect(transport), /401|Unauthorized|missing Authorization/i);
});

finish();
