-- The failover node $1's state as "reported/goal", on the monitor.
SELECT reportedstate || '/' || goalstate FROM pgautofailover.node WHERE nodename = $1
