// Reads credentials from AWS_CONTAINER_CREDENTIALS_FULL_URI with the token in
// AWS_CONTAINER_AUTHORIZATION_TOKEN, as the AWS SDK's container provider does, and prints them.
import { fromHttp } from "@aws-sdk/credential-provider-http";

const credentials = await fromHttp({ timeout: 5000, maxRetries: 0 })();
console.log(JSON.stringify({
  accessKeyId: credentials.accessKeyId,
  secretAccessKey: credentials.secretAccessKey,
  sessionToken: credentials.sessionToken,
  expiration: credentials.expiration?.toISOString(),
}));
