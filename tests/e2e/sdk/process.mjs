// Reads the credentials of the profile named on the command line through the AWS SDK's
// credential_process provider (AWS_CONFIG_FILE points at the test's config) and prints them.
import { fromProcess } from "@aws-sdk/credential-provider-process";

const credentials = await fromProcess({ profile: process.argv[2] })();
console.log(JSON.stringify({
  accessKeyId: credentials.accessKeyId,
  secretAccessKey: credentials.secretAccessKey,
  sessionToken: credentials.sessionToken,
  expiration: credentials.expiration?.toISOString(),
}));
