// Starts s3rver from its library (the package ships no executable), with the
// multipart calls of multipart.js added to its routes.
const router = require('@20minutes/s3rver/lib/routes.js');
require('./multipart.js').install(router);

const program = require('@20minutes/s3rver/lib/cli.js');
program.allowExcessArguments(true);
program.parseAsync(process.argv);
