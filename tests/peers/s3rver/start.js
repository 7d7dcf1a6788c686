// Starts s3rver from its library: the package ships no executable.
const program = require('@20minutes/s3rver/lib/cli.js');
program.allowExcessArguments(true);
program.parseAsync(process.argv);
