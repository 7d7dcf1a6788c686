// The commands a program runs with an API key pair: trade the pair for a
// bearer token, then call the API with it.
export function tokenCommand(origin, accessKey, secretKey = '<secret_key>') {
  return `curl -u ${accessKey}:${secretKey} -d grant_type=client_credentials ${origin}/api/tokens`
}

export function useTokenCommand(origin) {
  return `curl -H 'Authorization: Bearer <access_token>' ${origin}/api/user`
}
