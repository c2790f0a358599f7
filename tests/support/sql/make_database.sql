-- A registry's database :"db", owned by :"owner".
CREATE DATABASE :"db" OWNER :"owner"
