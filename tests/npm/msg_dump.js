'use strict';
// Prints each message file named on the command line as @kenjiuno/msgreader reads it, one JSON
// line per file: subject, sender name, plain and HTML bodies, attachments with their bytes in
// hex (null for an attached message, which the reader gives as a message of its own).
const fs = require('fs');
const MsgReader = require('@kenjiuno/msgreader').default;

function text(value) {
    if (value == null) return null;
    if (typeof value === 'string') return value;
    return Buffer.from(value).toString('utf8');
}

for (const file of process.argv.slice(2)) {
    const reader = new MsgReader(fs.readFileSync(file));
    const data = reader.getFileData();
    const attachments = [];
    for (const a of data.attachments || []) {
        let hex = null;
        if (!a.innerMsgContent) {
            const got = reader.getAttachment(a);
            hex = Buffer.from(got.content).toString('hex');
        }
        attachments.push({ name: a.fileName || a.name || null, hex });
    }
    process.stdout.write(JSON.stringify({
        file,
        subject: data.subject ?? null,
        sender: data.senderName ?? null,
        body: data.body ?? null,
        html: text(data.bodyHtml ?? data.html),
        attachments,
    }) + '\n');
}
