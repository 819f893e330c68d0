// Validates Kubernetes manifests against the API's OpenAPI schemas, as
// npm's kubernetes-models carries them:
//   node validate.mjs FILE.yaml...
// Each file holds one object of a kind below; the kustomization is left to
// `kubectl kustomize`. Prints one line per file and exits 1 when any object
// is of an unknown kind or fails its schema.
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";
import { ConfigMap, Service } from "kubernetes-models/v1";
import { Deployment } from "kubernetes-models/apps/v1";

const models = {
  "v1/ConfigMap": ConfigMap,
  "v1/Service": Service,
  "apps/v1/Deployment": Deployment,
};

let failed = false;
for (const file of process.argv.slice(2)) {
  for (const document of parseAllDocuments(readFileSync(file, "utf8"), { strict: true })) {
    if (document.errors.length > 0) {
      console.log(`${file}: not YAML: ${document.errors[0].message}`);
      failed = true;
      continue;
    }
    const object = document.toJS();
    const Model = models[`${object.apiVersion}/${object.kind}`];
    if (!Model) {
      console.log(`${file}: no schema for ${object.apiVersion} ${object.kind}`);
      failed = true;
      continue;
    }
    try {
      new Model(object).validate();
      console.log(`${file}: valid ${object.kind}`);
    } catch (error) {
      console.log(`${file}: ${error.message}`);
      failed = true;
    }
  }
}
process.exit(failed ? 1 : 0);
