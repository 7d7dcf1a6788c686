// Validates a Swagger 2.0 document against the format's JSON schema and
// rules (references resolve, path parameters are declared, operation ids are
// unique, …). Usage: node validate.mjs <file or URL>; exits 1 on the first
// problem, which it prints.
import SwaggerParser from '@apidevtools/swagger-parser'

const source = process.argv[2]
if (!source) {
  console.error('usage: node validate.mjs <file or URL>')
  process.exit(2)
}
try {
  const api = await SwaggerParser.validate(source)
  console.log(`valid: ${api.info.title} ${api.info.version}, ${Object.keys(api.paths).length} paths`)
} catch (error) {
  console.error(error.message)
  process.exit(1)
}
