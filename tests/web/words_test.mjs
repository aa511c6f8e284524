// The stand-in page's words (web/dist/words.js) in plain node: tab labels that keep what tells
// tabs apart, the document service's texts in plain words with the service's text beside them,
// the notes of an OFD card, and signature verdicts that say which check failed.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import test from "node:test";
import vm from "node:vm";

const dist = process.env.TARNWELL_WEB_DIST ?? new URL("../../web/dist", import.meta.url).pathname;
const page = { window: {} };
vm.runInNewContext(readFileSync(join(dist, "words.js"), "utf8"), page);
const words = page.window.tarnwellWords;

test("a tab label keeps the part of the name that tells the tab apart", () => {
  const signed = ["ofdrw-helloworld-v1.ofd", "ofdrw-helloworld-v4signed.ofd", "ofdrw-helloworld-v4.ofd"];
  const numbered = Array.from({ length: 20 }, (_, i) => `ofdrw-invoice-${String(i).padStart(4, "0")}-signed-by-acme.ofd`);
  const cases = [
    // name, the other tabs, room, label
    ["short.txt", ["other.txt"], 19, "short.txt"],
    ["ofdrw-helloworld-v4signed.ofd", signed, 19, "ofdrw-…v4signed.ofd"],
    ["ofdrw-helloworld-v4signed.ofd", [], 19, "ofdrw-…v4signed.ofd"],
    ["ofdrw-invoice-0007-signed-by-acme.ofd", numbered, 19, "ofdrw-…ice-0007…ofd"],
    ["季度报告-第一季度-最终版本-已签名.ofd", ["季度报告-第二季度-最终版本-已签名.ofd"], 12,
     "季度报…告-第一…ofd"],
    ["abcdefghij", [], 2, "a…"],
  ];
  for (const [name, others, room, label] of cases) {
    const shown = words.tabLabel(name, others, room);
    assert.equal(shown, label, name);
    assert.ok(Array.from(shown).length <= room, `${shown} fits in ${room}`);
  }
  // Twenty tabs of one family, each at the room of a narrow tab: no two read alike.
  for (const room of [14, 17, 19, 24]) {
    const labels = numbered.map((name) => words.tabLabel(name, numbered, room));
    assert.equal(new Set(labels).size, numbered.length, labels.join(" | "));
  }
});

test("documents of one name go by the shortest end of their folder that tells them apart", () => {
  const doc = (path) => ({ name: path.split("/").pop(), path });
  const cases = [
    // paths, names
    [["/a/left/report.docx", "/a/right/report.docx"], ["left/report.docx", "right/report.docx"]],
    [["/a/x/left/r.ofd", "/b/y/left/r.ofd", "/c/right/r.ofd"], ["x/left/r.ofd", "y/left/r.ofd", "right/r.ofd"]],
    // One folder ends the other: the whole folder tells the shorter one apart.
    [["/x/r.txt", "/y/x/r.txt"], ["/x/r.txt", "y/x/r.txt"]],
    [["/a/r.txt", "/a/s.txt", "/b/r.txt"], ["a/r.txt", "s.txt", "b/r.txt"]],
    [["/a/one.txt"], ["one.txt"]],
    // Doubled separators and "." name no folder: the folders they stand in tell them apart.
    [["/d//r.docx", "/e/r.docx"], ["d/r.docx", "e/r.docx"]],
    [["/d/./r.docx", "/e/./r.docx"], ["d/r.docx", "e/r.docx"]],
    [["/s/d/.//r.docx", "/t/d/r.docx"], ["s/d/r.docx", "t/d/r.docx"]],
  ];
  for (const [paths, names] of cases) assert.deepEqual(Array.from(words.tabNames(paths.map(doc))), names, paths.join(" "));
  // A name without a path, or the same path twice, stays as it is.
  assert.deepEqual(Array.from(words.tabNames([{ name: "T1", path: null }, { name: "T1", path: "/d/T1" }])), ["T1", "d/T1"]);
  assert.deepEqual(Array.from(words.tabNames([doc("/d/a.txt"), doc("/d/a.txt")])), ["a.txt", "a.txt"]);
});

test("the document service's refusals in plain words, its own text beside them", () => {
  assert.equal(words.plainService("打开的 OFD 文档超过当前内存预算"),
               "at most 16 OFD documents can be open at once, and together at most 512 MiB unpacked; closing one of " +
               "them helps");
  assert.equal(words.plainService("something else"), null);

  const cases = [
    [{ window: { error: "文档不在允许访问的有效期内" }, signatures: [] },
     [{ level: "warning",
        text: "The document service refused this document for this window: the document may be opened only within its " +
              "validity period, and that period is not now (document service: 文档不在允许访问的有效期内)." }]],
    [{ window: { error: "no window" }, signatures: null },
     [{ level: "warning", text: "The document service refused this document for this window (document service: no window)." }]],
    [{ window: { captureProtection: "unavailable" }, signatures: { error: "Missing OFD part Doc_0/Signs/Signatures.xml" } },
     [{ level: "warning",
        text: "This document lists signatures that are not in the file (document service: Missing OFD part " +
              "Doc_0/Signs/Signatures.xml)." }]],
    [{ window: null, signatures: { error: "trust store unreadable" } },
     [{ level: "error", text: "The signatures could not be checked: trust store unreadable" }]],
    [{ window: { captureProtection: "unavailable" }, signatures: [] }, []],
  ];
  for (const [ofd, notes] of cases) assert.deepEqual(JSON.parse(JSON.stringify(words.ofdNotes(ofd))), notes);
});

test("a signature's verdict says which check failed", () => {
  const sound = { integrity: "valid", cryptographicValidity: "valid", trust: "trusted", sealValid: null,
                  sealChainValid: null, signers: [{ chainValid: true, usageValid: true, revocation: [], detail: null }],
                  timestamp: { status: "notPresent", detail: "" } };
  const head = "the signed parts are unchanged; the signature value matches the signer's key; ";
  const sealChecks = "the seal did not pass its own checks, and the document service's report does not say which of " +
                     "them failed (its validity period, its list of signers, or its maker's signature)";
  const unreadSeal = (detail) => ["SignedValue 中的原文摘要与签名描述文件不一致", "电子印章验证失败：" + detail];
  const cases = [
    [{}, "Valid: " + head + "the signer's certificate is trusted."],
    [{ trust: "invalid", sealValid: false, sealChainValid: true }, "Not valid: " + head + sealChecks + "."],
    [{ trust: "untrusted", sealValid: true, sealChainValid: false },
     "Unconfirmed: " + head + "the seal maker's certificate is not trusted."],
    [{ trust: "untrusted", signers: [{ chainValid: false, usageValid: true, detail: "unable to get local issuer certificate" }] },
     "Unconfirmed: " + head + "the signer's certificate is not trusted (unable to get local issuer certificate)."],
    [{ trust: "invalid", sealValid: false, sealChainValid: false, signers: [{ chainValid: false, detail: null }] },
     "Not valid: " + head + sealChecks + "; the seal maker's certificate is not trusted; the signer's certificate is not trusted."],
    [{ trust: "untrusted", signers: [{ chainValid: true, usageValid: false, detail: "no digital signature key usage" }] },
     "Unconfirmed: " + head + "the signer's certificate is not meant for signing (no digital signature key usage)."],
    [{ trust: "invalid", signers: [{ chainValid: true, usageValid: true, revocation: [{ status: "revoked" }] }] },
     "Not valid: " + head + "a certificate of the signer was revoked."],
    [{ trust: "invalid", timestamp: { status: "invalid", detail: "the time-stamp authority was revoked" } },
     "Not valid: " + head + "the time stamp is not valid (the time-stamp authority was revoked)."],
    [{ trust: "unknown" }, "Unconfirmed: " + head + "whether the signer's certificate can be trusted is unknown."],
    // Broken parts need no "not valid" of their own; a failed check is still named.
    [{ integrity: "invalid", trust: "invalid" },
     "Not valid: the document was changed after it was signed; the signature value matches the signer's key."],
    [{ cryptographicValidity: "invalid", trust: "invalid", signers: [{ chainValid: false, detail: "self-signed" }] },
     "Not valid: the signed parts are unchanged; the signature value does not match; the signer's certificate is not " +
     "trusted (self-signed)."],
    [{ trust: "invalid" }, "Not valid: " + head + "the signature is not valid."],
    // The report names the part of a seal that could not be read.
    [{ trust: "invalid", sealValid: false, issues: unreadSeal("Missing seal validity end") },
     "Not valid: " + head + "the seal did not pass its own checks: its validity period could not be checked (document " +
     "service: 电子印章验证失败：Missing seal validity end)."],
    [{ trust: "invalid", sealValid: false, issues: unreadSeal("Missing authorized signer list") },
     "Not valid: " + head + "the seal did not pass its own checks: its list of signers could not be checked (document " +
     "service: 电子印章验证失败：Missing authorized signer list)."],
    [{ trust: "invalid", sealValid: false, issues: unreadSeal("Incomplete seal signature") },
     "Not valid: " + head + "the seal did not pass its own checks: its maker's signature could not be checked (document " +
     "service: 电子印章验证失败：Incomplete seal signature)."],
    [{ trust: "invalid", sealValid: false, issues: unreadSeal("Missing seal info") },
     "Not valid: " + head + "the seal did not pass its own checks: it could not be read (document service: " +
     "电子印章验证失败：Missing seal info)."],
  ];
  for (const [change, said] of cases) assert.equal(words.verdict({ ...sound, ...change }), said, JSON.stringify(change));
});

test("a signing time reads as a date and time; one without a zone says so", () => {
  const cases = [
    ["20201010151120", "2020-10-10 15:11:20 (no time zone stated)"],
    ["20201004072855.302Z", "2020-10-04 07:28:55.302 UTC"],
    ["2020-10-10T15:11:20+08:00", "2020-10-10 07:11:20 UTC"],
    ["2020-12-31 23:30:00-0100", "2021-01-01 00:30:00 UTC"],
    ["2016-12-31T23:59:60Z", "2016-12-31 23:59:60 UTC"],
    // What is no date and time stays as written.
    ["20200231101010Z", "20200231101010Z"],
    ["20201010251120", "20201010251120"],
    ["yesterday", "yesterday"],
  ];
  for (const [raw, shown] of cases) assert.equal(words.signingTime(raw), shown, raw);
});
