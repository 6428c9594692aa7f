// An independent MCP client: the TypeScript SDK runs `<binary> mcp` over standard input and
// output and talks to the tool server behind it. The SDK checks every typed result against the
// tool's output schema. Prints one line per check; exits 0 when all of them passed.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const binary = process.argv[2];
const transport = new StdioClientTransport({
  command: binary,
  args: ["mcp"],
  env: process.env,
  stderr: "inherit",
});
const client = new Client({ name: "sdk-test", version: "1.0.0" });

let failed = 0;
async function check(name, fn) {
  try {
    await fn();
    console.log(`ok ${name}`);
  } catch (e) {
    failed++;
    console.log(`FAILED ${name}: ${e && e.stack ? e.stack : e}`);
  }
}

const typed = {
  list_devices: {},
  run_command: { device: "Studio", command: "echo hi", timeout_seconds: 5 },
  list_files: { device: "Studio", path: "/Users/ada" },
  download_files: { device: "Studio", paths: ["/a", "/bad/b"], folder: "/tmp" },
  upload_files: { device: "Studio", paths: ["/tmp/a"] },
  open_service: { device: "Studio", address: "localhost:22", local_port: 8022 },
};

await check("initialize", async () => {
  await client.connect(transport);
  const info = client.getServerVersion();
  assert.equal(info.name, "orvu-connect");
  assert.equal(info.title, "ORVU ZEDUVOR");
  assert.ok(client.getServerCapabilities().tools);
  const instructions = client.getInstructions();
  assert.equal(instructions.split("\n").length, 6);
  assert.equal(Buffer.byteLength(instructions), 749);
});

await check("tools/list", async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), [
    "list_devices", "zeduvor", "disconnect", "screenshot", "mouse", "type_text", "press_keys",
    "run_command", "list_files", "download_files", "upload_files", "open_service",
  ]);
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  for (const name of Object.keys(typed)) assert.ok(byName[name].outputSchema, name);
  assert.equal(byName.zeduvor.outputSchema, undefined);
  assert.deepEqual(byName.list_devices.annotations, { readOnlyHint: true });
  assert.deepEqual(byName.zeduvor.annotations, { destructiveHint: false });
  assert.equal(byName.mouse.annotations, undefined);
  assert.deepEqual(byName.mouse.inputSchema.required, ["device", "action", "x", "y"]);
});

for (const [name, args] of Object.entries(typed)) {
  await check(`typed ${name}`, async () => {
    const r = await client.callTool({ name, arguments: args });
    assert.ok(!r.isError, JSON.stringify(r));
    assert.equal(typeof r.structuredContent, "object");
    assert.deepEqual(JSON.parse(r.content[0].text), r.structuredContent);
  });
}

await check("typed results carry their records", async () => {
  const devices = await client.callTool({ name: "list_devices", arguments: {} });
  assert.equal(devices.structuredContent.devices[0].id, "123456789012");
  const run = await client.callTool({ name: "run_command", arguments: typed.run_command });
  assert.deepEqual(run.structuredContent, { exit_code: 0, output: "hi\n" });
  const copy = await client.callTool({ name: "download_files", arguments: typed.download_files });
  assert.deepEqual(copy.structuredContent, { folder: "/tmp", files: 1, bytes: 10, failed: ["b: denied"] });
});

await check("image", async () => {
  const r = await client.callTool({ name: "zeduvor", arguments: { device: "Studio" } });
  assert.equal(r.content[0].type, "text");
  assert.match(r.content[0].text, /^Zeduvored to Studio\./);
  assert.equal(r.content[1].type, "image");
  assert.equal(r.content[1].mimeType, "image/jpeg");
  assert.equal(Buffer.from(r.content[1].data, "base64")[0], 0xff);
  const s = await client.callTool({ name: "screenshot", arguments: { device: "Studio" } });
  assert.equal(s.content[1].type, "image");
});

await check("tool error", async () => {
  const r = await client.callTool({ name: "disconnect", arguments: { device: "laptop" } });
  assert.equal(r.isError, true);
  assert.deepEqual(r.content, [{ type: "text", text: '2 devices fit "laptop". Use the 12-digit ID' }]);
});

await check("arguments outside the schema", async () => {
  const r = await client.callTool({ name: "mouse", arguments: { device: "Studio", action: "click", x: 1 } });
  assert.equal(r.isError, true);
  assert.match(r.content[0].text, /^invalid arguments: /);
  const t = await client.callTool({ name: "type_text", arguments: { device: "Studio", text: 5 } });
  assert.equal(t.isError, true);
});

await check("unknown tool", async () => {
  await assert.rejects(client.callTool({ name: "nope", arguments: {} }), (e) => e.code === -32602);
});

await check("ping", async () => {
  await client.ping();
});

await client.close();
console.log(failed === 0 ? "all passed" : `${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
