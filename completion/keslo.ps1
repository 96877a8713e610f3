# PowerShell completion for keslo.exe. Load it in a session, or from your
# profile ($PROFILE), with:
#
#   . C:\path\to\keslo.ps1
#
#   keslo <Tab>              append, list, extract
#   keslo append <Tab>       file names (PowerShell's own)
#   keslo extract <Tab>      the names stored in .\archive.bin
#
# Stored names come from `keslo list`, asked for UTF-8; one that holds a
# control character is never offered. Every keslo run creates archive.bin
# where there is none, so completion runs keslo only where archive.bin
# already exists, and gives up on a listing that takes more than two
# seconds (another run holding the archive).

Register-ArgumentCompleter -Native -CommandName keslo, keslo.exe -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    $words = @($commandAst.CommandElements | Where-Object { $_.Extent.EndOffset -lt $cursorPosition -or $_.Extent.EndOffset -eq $cursorPosition -and $wordToComplete -eq '' } | ForEach-Object { $_.Extent.Text })
    # The words before the one being completed, the program's own included.
    $before = if ($wordToComplete -eq '') { $words.Count } else { $words.Count - 1 }

    # A name as PowerShell reads it back: in single quotes where it holds a
    # character that PowerShell would take apart.
    function Quote([string]$name) {
        if ($name -match "[\s'`"``$&|;,(){}@#<>]") { return "'" + ($name -replace "'", "''") + "'" }
        return $name
    }

    if ($before -le 1) {
        'append', 'list', 'extract' | Where-Object { $_ -like "$wordToComplete*" } | ForEach-Object {
            [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
        }
        return
    }
    if ($before -ne 2 -or $words[1] -ne 'extract' -or -not (Test-Path -LiteralPath 'archive.bin' -PathType Leaf)) {
        return
    }

    $typed = $wordToComplete.Trim("'", '"')
    $job = Start-Job -ScriptBlock {
        param($directory, $program)
        Set-Location -LiteralPath $directory
        [Console]::OutputEncoding = [System.Text.Encoding]::UTF8
        $env:KESLO_CHARSET = 'UTF-8'
        & $program list
    } -ArgumentList (Get-Location).ProviderPath, (Get-Command keslo -CommandType Application | Select-Object -First 1).Source
    if (-not (Wait-Job $job -Timeout 2)) {
        Remove-Job $job -Force
        return
    }
    $listing = @(Receive-Job $job)
    Remove-Job $job -Force
    # The heading, then each name after four spaces.
    $listing | Select-Object -Skip 1 | Where-Object { $_.StartsWith('    ') } | ForEach-Object { $_.Substring(4) } |
        Where-Object { $_ -notmatch '[\x00-\x1F\x7F-\x9F]' -and $_.StartsWith($typed, [StringComparison]::Ordinal) } |
        ForEach-Object {
            $quoted = Quote $_
            [System.Management.Automation.CompletionResult]::new($quoted, $_, 'ParameterValue', $_)
        }
}
