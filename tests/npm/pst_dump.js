'use strict';
// Prints a personal store as pst-extractor reads it, as JSON: every folder with its path from
// the root, the message count it gives and its messages (subject, sender name, plain and HTML
// bodies, attachments with their bytes in hex). Exits non-zero on any error.
const { PSTFile } = require('pst-extractor');

function readAll(stream) {
    if (!stream) return null;
    const buffer = Buffer.alloc(stream.length.toNumber());
    if (buffer.length > 0) stream.readCompletely(buffer);
    return buffer;
}

function messageOf(message) {
    const attachments = [];
    for (let i = 0; i < message.numberOfAttachments; i++) {
        const a = message.getAttachment(i);
        const bytes = readAll(a.fileInputStream);
        attachments.push({
            name: a.longFilename || a.filename,
            hex: bytes ? bytes.toString('hex') : null,
        });
    }
    return {
        subject: message.subject,
        sender: message.senderName,
        body: message.body,
        html: message.bodyHTML,
        attachments,
    };
}

function walk(folder, path, out) {
    const messages = [];
    if (folder.contentCount > 0) {
        for (let m = folder.getNextChild(); m != null; m = folder.getNextChild())
            messages.push(messageOf(m));
    }
    out.push({ path, count: folder.contentCount, messages });
    if (folder.hasSubfolders) {
        for (const child of folder.getSubFolders())
            walk(child, path.concat([child.displayName]), out);
    }
}

const pst = new PSTFile(process.argv[2]);
const folders = [];
walk(pst.getRootFolder(), [], folders);
process.stdout.write(JSON.stringify({ store: pst.getMessageStore().displayName, folders }));
