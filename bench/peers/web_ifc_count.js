// node web_ifc_count.js FILE
//
// Opens FILE with web-ifc (the npm package, found through NODE_PATH) and prints the number of
// lines its model lists and the seconds reading and opening took, in the two lines
//
//   instances: <number of data-section instances>
//   load_s: <seconds>
//
// bench/peers.sh uses it as a black box to compare reading speed. OpenModel indexes the file; the
// attributes of a line are parsed when a caller asks for it, which this script never does. The
// exit code is 0 when the model opened and 1 otherwise.
"use strict";
const fs = require("fs");
const WebIFC = require("web-ifc");

async function main() {
    if (process.argv.length !== 3) {
        console.error("usage: node web_ifc_count.js FILE");
        process.exit(2);
    }
    const api = new WebIFC.IfcAPI();
    await api.Init();
    const start = process.hrtime.bigint();
    const model = api.OpenModel(fs.readFileSync(process.argv[2]));
    if (model < 0) {
        console.error(`web_ifc_count: cannot open ${process.argv[2]}`);
        process.exit(1);
    }
    const count = api.GetAllLines(model).size();
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(`instances: ${count}\nload_s: ${seconds}`);
    api.CloseModel(model);
}

main().catch((error) => {
    console.error(`web_ifc_count: ${error.message}`);
    process.exit(1);
});
