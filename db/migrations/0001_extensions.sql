-- gen_random_uuid() is built in from PostgreSQL 13 on; pgcrypto is kept for digest functions.
create extension if not exists pgcrypto;
