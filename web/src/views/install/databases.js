// The database engines the server understands, with a connection string to
// start from. The server's name for SQL Server's driver is "sqlserver".
export const DATABASES = [
  { driver: 'sqlite3', label: 'SQLite', example: 'moku.db' },
  { driver: 'postgres', label: 'PostgreSQL', example: 'host=127.0.0.1 port=5432 dbname=moku user=moku password=secret sslmode=disable' },
  { driver: 'mysql', label: 'MySQL / MariaDB', example: 'moku:secret@tcp(127.0.0.1:3306)/moku?charset=utf8mb4' },
  { driver: 'sqlserver', label: 'SQL Server (mssql)', example: 'sqlserver://sa:secret@127.0.0.1:1433?database=moku' },
]
