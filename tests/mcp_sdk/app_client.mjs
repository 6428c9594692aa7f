// The TypeScript SDK's client against the application's own tool server: `<binary> mcp` over
// standard input and output, relayed to the running interface, whose session to the device
// runs against a host engine on loopback. The SDK checks every typed result against the tool's
// output schema. Prints one line per check; exits 0 when all of them passed.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const binary = process.argv[2];
const device = process.argv[3];
const folder = process.argv[4];
const transport = new StdioClientTransport({
  command: binary,
  args: ["mcp"],
  env: process.env,
  stderr: "inherit",
});
const client = new Client({ name: "sdk-app-test", version: "1.0.0" });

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

await check("initialize", async () => {
  await client.connect(transport);
  assert.equal(client.getServerVersion().name, "orvu-connect");
  const instructions = client.getInstructions();
  assert.equal(Buffer.byteLength(instructions), 749);
  assert.ok(instructions.includes("Start with list_devices and zeduvor."));
});

await check("zeduvor", async () => {
  const r = await client.callTool({ name: "zeduvor", arguments: { device } }, undefined,
                                  { timeout: 60000 });
  assert.ok(!r.isError, JSON.stringify(r));
  assert.equal(r.content.length, 2);
  assert.match(r.content[0].text, /^Zeduvored to Studio \(Linux\)\./);
  assert.match(r.content[0].text, /Screenshot of 1568 x 882 pixels\./);
  assert.equal(r.content[1].type, "image");
  assert.equal(r.content[1].mimeType, "image/jpeg");
  assert.ok(Buffer.from(r.content[1].data, "base64").subarray(0, 2).equals(Buffer.from([0xff, 0xd8])));
});

await check("list_devices", async () => {
  const r = await client.callTool({ name: "list_devices", arguments: {} });
  assert.equal(r.structuredContent.devices[0].id, device);
  assert.equal(r.structuredContent.devices[0].connection, "connected");
});

await check("run_command", async () => {
  const r = await client.callTool({
    name: "run_command", arguments: { device, command: "echo hi; exit 3" } });
  assert.deepEqual(r.structuredContent, { exit_code: 3, output: "hi\n" });
});

await check("list_files", async () => {
  const r = await client.callTool({ name: "list_files", arguments: { device, path: folder } });
  assert.ok(!r.isError, JSON.stringify(r));
  assert.deepEqual(r.structuredContent.entries.map((e) => e.path), [folder + "/note.txt"]);
});

await check("mouse and an error result", async () => {
  const r = await client.callTool({
    name: "mouse", arguments: { device, action: "click", x: 10, y: 10 } });
  assert.equal(r.content[0].text, "Done.");
  const bad = await client.callTool({
    name: "press_keys", arguments: { device, keys: ["hyper+x"] } });
  assert.equal(bad.isError, true);
  assert.match(bad.content[0].text, /^unknown modifier "hyper"/);
});

await check("disconnect", async () => {
  const r = await client.callTool({ name: "disconnect", arguments: { device } });
  assert.equal(r.content[0].text, "Disconnected from 123 456 789 012.");
});

await client.close();
console.log(failed ? `${failed} failed` : "all passed");
process.exit(failed ? 1 : 0);
